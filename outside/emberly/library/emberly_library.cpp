// libemberly.so is the static library quor_emberly whole, behind the
// exports of outside/emberly/emberly.h (emberly.map).  The library keeps no
// state that must be set up at load: its connection table and trace start
// empty and off.
