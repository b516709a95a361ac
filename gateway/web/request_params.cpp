// Request parameters (until built: none is found).
#include "gateway/web/request_params.h"

int GetRequestParameter(const char*, const char*, char* value, size_t size) {
  if (size) value[0] = '\0';
  return 0;
}
int GetRequestParameterN(const char*, const char*, int, char* value, size_t size) {
  if (size) value[0] = '\0';
  return 0;
}
int GetRequestParameterName(const char*, const char*, int, char* name, size_t size) {
  if (size) name[0] = '\0';
  return 0;
}
int GetFormParameter(const char*, const char*, char* value, size_t) {
  value[0] = '\0';
  return 0;
}
int GetFormParameterN(const char*, const char*, int, char* value, size_t) {
  value[0] = '\0';
  return 0;
}
std::string RequestParameter(const char*, const char*, size_t, bool* found) {
  if (found) *found = false;
  return {};
}
int ParseMultipart(std::string&, const std::string&) { return 0; }
int CompareTextNoCase(const std::string& a, const std::string& b) { return a.compare(b); }
int CompareEntryName(const std::string& a, const std::string& b) { return a.compare(b); }
