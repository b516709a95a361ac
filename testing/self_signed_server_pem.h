// A self-signed certificate for 127.0.0.1 and its key, written together as
// "SERVER.PEM" in a private data directory: the file Corvin's server
// sessions load, so that a service started on a test home serves TLS.
// Header-only.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

// Makes "cert.pem" and "key.pem" in `workDir` (ending in "/") with openssl
// (RSA 2048, one day valid, CN 127.0.0.1) and writes the certificate and
// then the key to `privateDir` (ending in "/", made when missing)
// "SERVER.PEM".  True when openssl made them.
inline bool MakeSelfSignedServerPem(const std::string& workDir, const std::string& privateDir) {
  std::error_code ignored;
  std::filesystem::create_directories(privateDir, ignored);
  const std::string make =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " + workDir +
      "key.pem -out " + workDir + "cert.pem > /dev/null 2>&1 && cat " + workDir + "cert.pem " +
      workDir + "key.pem > " + privateDir + "SERVER.PEM";
  return std::system(make.c_str()) == 0;
}
