// The web send kinds that become EMS-style SMS with user data header
// elements: picture messages (Nokia smart messaging on port 5514, EMS
// variable pictures, or an MMS), EMS formatted text, and the message
// waiting (voice mail) indication.  Each reads its own parameters, checks
// the account (quota, accounting, credit) for every message it will queue,
// writes the queue files through the writer every kind shares, and answers
// the request.
#pragma once

#include "gateway/web/web_request.h"
#include "gateway/web/web_send.h"

// `PictureMessageDataText`, `PictureMessageDataFile` (an uploaded file of
// this request) or `PictureMessageDataURL` (fetched only from hosts
// [TOLVA] `URLFetchAllowHosts` admits, size-capped), sent as
// `PictureMessageOut` says.
void SendPictureMessage(WebRequest& request, WebSendFields& fields);

// `EMSText`: marked-up text in up to 20 concatenated segments.
void SendEmsText(WebRequest& request, WebSendFields& fields);

// `VoiceMail` and `VoiceMailMessageCount`, with the request's text.
void SendVoiceMail(WebRequest& request, WebSendFields& fields);
