// The relay's request handlers: the MM1 and EAIF post and retrieval.  The
// MM7 server (mm7_server.h) and the pages (relay_pages.h) are in their own
// files.
#include "relay/web/relay_handlers.h"

#include <ctime>
#include <string>

#include "core/base/http_exchange.h"
#include "core/base/socket_utils.h"
#include "core/base/time_utils.h"
#include "outside/halden/halden.h"
#include "platform/clock.h"
#include "relay/web/mm1_submission.h"
#include "relay/web/mms_retrieval.h"
#include "relay/web/relay_http.h"

namespace {

constexpr char kUnknownPage[] =
    "<HTML><HEAD><TITLE>\r\nUnknown Request\r\n</TITLE></HEAD><BODY><H1>\r\n"
    "Unknown request:  content type is unknown\r\n</H1></BODY></HTML>\r\n";

}  // namespace

void SendUnknownRequestAnswer(const RelayRequest& request) {
  const std::string now = FormatHttpDateFromLocal(GetLocalTimeNow());
  const Socket s = request.socket;
  SendCommand(s, request.tls, "HTTP/1.0 500 Internal Error");
  SendCommand(s, request.tls, "Content-Type: text/html");
  SendCommand(s, request.tls, "Connection: close");
  SendCommand(s, request.tls, "Date: " + now);
  SendCommand(s, request.tls, "Expires: " + now);
  SendCommand(s, request.tls, "");
  SendCommand(s, request.tls, "<HTML><HEAD><TITLE>");
  SendCommand(s, request.tls, "Unknown Request");
  SendCommand(s, request.tls, "</TITLE></HEAD><BODY><H1>");
  SendCommand(s, request.tls, "Unknown request:  content type is unknown");
  SendCommand(s, request.tls, "</H1></BODY></HTML>");
}

void SendNotServedAnswer(const RelayRequest& request) {
  const std::string now = FormatHttpDateFromLocal(GetLocalTimeNow());
  const std::string_view page(kUnknownPage, sizeof kUnknownPage - 1);
  const std::string answer = HttpAnswer(AnswerStatusLine(request.http11, "500 Internal Error"))
                                 .Line("Content-Type: text/html")
                                 .KeepAlive(request.keepAlive)
                                 .Line("Date: " + now)
                                 .Line("Expires: " + now)
                                 .ContentLength(page.size())
                                 .Build(page);
  SendData(request.socket, request.tls, answer.data(), answer.size());
}

void ProcessMM1Request(RelayRequest& request) {
  // One look at each settings file for the whole submission, however many
  // keys its checks and the delivery read.
  ProfileReadScope settings;
  MmsSubmission post;
  std::string answer;
  const int prepared = PrepareMmsSubmission(request, post, answer);
  if (prepared < 0) {
    // No message type: not an MMS post after all.
    SendUnknownRequestAnswer(request);
    request.keepAlive = false;
    return;
  }
  if (prepared == 1) DeliverMmsSubmission(request, post, answer);
  SendData(request.socket, request.tls, answer.data(), answer.size());
}
void ProcessRetrieveRequest(RelayRequest& request) {
  ServeRetrieval(request);
}
