// The least working store of a received MMS (inbound_mms.h): the message's
// own header block and its parts, through the gateway profile of the
// decoder.  The assembly of the header block from both sources, the
// recipient, the commit of a whole header file and the callback come with
// its full form.
#include "core/mms/inbound_mms.h"

#include "core/base/debug_log.h"
#include "core/base/file_utils.h"
#include "core/mms/mms_decode.h"
#include "core/queue/unique_names.h"

int ParseInboundMMS(const std::string&, const unsigned char*, size_t, const unsigned char* buffer,
                    size_t offset, size_t length) {
  if (buffer == nullptr || length == 0) return 0;
  const unsigned char* message = buffer + offset;
  std::string path;
  SharedFile header;
  if (!CreateUniqueFile(path, GetMMSInDir(), "hdr", header)) return 0;
  DecodeMMSHeaders(message, FindMmsBody(message, length), header);
  StoreInboundMmsParts(message, length, path, header, WriteDebugLog);
  return 1;
}
