// The parameters of a web request held in memory: from the query of the
// request line, from a form body, and from a multipart body rewritten as
// form fields.  Values are URL-decoded ("%" and two hexadecimal digits,
// "+" for a blank) and always NUL-terminated.
#pragma once

#include <cstddef>
#include <string>

// 1 when the parameter occurs (its value may be empty), 0 when it does not.
// The request line is searched first, then the body.  At most size - 1
// bytes are kept.
int GetRequestParameter(const char* request, const char* name, char* value, size_t size);
// The n-th occurrence (0 and 1 both mean the first), over the request line
// and then the body.
int GetRequestParameterN(const char* request, const char* name, int n, char* value, size_t size);
// The full name of the n-th parameter whose name begins with `prefix`.
// 1 when the name is not empty.
int GetRequestParameterName(const char* request, const char* prefix, int n, char* name,
                            size_t size);
// The body only; 1 only when the value is not empty.  `value` holds size + 1.
int GetFormParameter(const char* request, const char* name, char* value, size_t size);
// The n-th occurrence in the body (n from 1).
int GetFormParameterN(const char* request, const char* name, int n, char* value, size_t size);

// Convenience over GetRequestParameter for callers that want a string:
// the value (at most size - 1 bytes) or empty; `found` (may be null) says
// whether the parameter occurred.
std::string RequestParameter(const char* request, const char* name, size_t size,
                             bool* found = nullptr);
// 1 when the value GetRequestParameter reads for `name` (at most size - 1
// bytes) holds a control byte (below 0x20, or 0x7F) before its trailing
// blanks: a "%00" that would end the value's text included.
int RequestParameterHoldsControl(const char* request, const char* name, size_t size);

// Rewrites a "multipart/form-data" body as form fields, in place.  File
// parts are stored under `uploadDir` (this request's own directory, never a
// name the client chose) and the field holds the stored path.  Result 1
// when the request was multipart and was rewritten, 0 when it was not
// multipart, -1 when the body is malformed.
int ParseMultipart(std::string& request, const std::string& uploadDir);

// The two sort orders of address lists: the whole text ignoring case, and
// the name after "number - " ignoring case.  Both as strcmp.
int CompareTextNoCase(const std::string& a, const std::string& b);
int CompareEntryName(const std::string& a, const std::string& b);
