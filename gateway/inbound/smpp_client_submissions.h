// Messages that bound SMPP clients submit: split when they do not fit one
// SMS, checked against the account's quota, pre-authorisation and credit,
// and written as "[SMS]" files into the outbound queue for the link
// threads.  SMPPServerReceiveMessageCallback (smpp_server_callbacks.h) is
// the entry the SMPP library calls.
#pragma once

#include <cstdint>
