// The names of the services' status blocks.  One gateway and one relay run
// per program-data directory, not per machine, so the name a service
// creates, and under which the configuration program opens it, carries that
// directory: the base name, "_" and 16 hexadecimal digits of the 64-bit
// FNV-1a hash of the directory's canonical path (found ignoring case as the
// services find it, links resolved, no trailing "/").  Services on two homes
// run side by side; every spelling of one home gives the same name.
#pragma once

#include <cstddef>
#include <string>

class SharedBlock;

inline constexpr char kGatewayStatusBlockBase[] = "QUOR_TOLVA_ShMem";
inline constexpr char kRelayStatusBlockBase[] = "QUOR_MIREL_ShMem";

// Both blocks are 512 bytes; each byte named here holds 0 or 1.
inline constexpr size_t kStatusBlockBytes = 512;
// The gateway's block.
inline constexpr size_t kGatewayStatusStopRequest = 0;     // anyone sets it to stop the gateway
inline constexpr size_t kGatewayStatusWebListening = 1;    // the web port (plain or TLS) listens
inline constexpr size_t kGatewayStatusWebPortFailed = 2;   // the gateway's web port would not open
inline constexpr size_t kGatewayStatusSmppListening = 3;   // the SMPP server listens
inline constexpr size_t kGatewayStatusSmppPortFailed = 4;  // nor its SMPP port
// The relay's block.
inline constexpr size_t kRelayStatusStopRequest = 0;     // anyone sets it to stop the relay
inline constexpr size_t kRelayStatusWebListening = 1;    // the web port (plain or TLS) listens
inline constexpr size_t kRelayStatusWebPortFailed = 2;   // the relay's web port would not open
inline constexpr size_t kRelayStatusSmtpListening = 5;   // the SMTP port listens
inline constexpr size_t kRelayStatusSmtpPortFailed = 6;  // nor its SMTP port

// The status block name of `base` for the program-data directory `dataDir`.
// A directory that does not exist (yet) is made absolute and normalised as
// written.
std::string GetStatusBlockNameFor(const std::string& base, const std::string& dataDir);

// The same for this process's program-data directory (QUOR_HOME, made when
// missing as Halden makes it).
std::string GetStatusBlockName(const std::string& base);

// Creates and zero-fills the status block `base` of this program-data
// directory for this process: the single-instance check of both services.
// Result 1, or 0 after writing to standard error, with the product title,
// "%s is already active on this workstation." (a live service owns the
// block), "Error %lu creating shared memory area!" or "Error %lu opening
// shared memory area!".  A block left by a killed service is taken over.
int CreateServiceStatusBlock(const char* base, SharedBlock& block);
