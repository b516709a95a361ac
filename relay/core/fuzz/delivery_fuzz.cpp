// libFuzzer target for the delivery engine over a submitted PDU from
// outside: the recipients and the PDU come from the input; the engine
// classifies them, stores the message and builds its notifications (and
// for an e-mail recipient its mail) in a private program-data directory.
// Every notification layout is also built for each MMS version from the
// same bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/fuzz/fuzz_home.h"
#include "relay/core/delivery_engine.h"
#include "relay/core/handset_notifications.h"
#include "relay/core/message_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UseFuzzHome();
  FuzzedDataProvider input(data, size);
  MmsRecipientList recipients;
  const int count = input.ConsumeIntegralInRange<int>(0, 4);
  for (int i = 0; i < count; ++i) recipients.push_back(input.ConsumeRandomLengthString(60));
  // An e-mail recipient now and then: the PDU becomes a mail.
  if (input.ConsumeBool()) recipients.push_back("TO: fuzz@example.com");
  const std::string rest = input.ConsumeRemainingBytesAsString();
  // A block of the PDU's exact size, so that a read past its end is caught.
  std::vector<unsigned char> pdu(rest.begin(), rest.end());

  NotificationOptions options;
  for (uint8_t version = 0x90; version <= 0x93; ++version)
    BuildNotificationLayout(pdu.data(), pdu.size(), version, 0x1234ABCD, "+15550001/TYPE=PLMN", 500,
                            options);

  std::string store;
  if (CreateStoredMessageName(store) != 1) abort();
  std::string error;
  DeliveryOutcome outcome;
  const int result = DeliverMMSMessage(recipients, recipients.size(), "+15550001", "", "", "fuzz",
                                       "fuzz", 0x1234ABCD, store, "", false, pdu.data(), pdu.size(),
                                       nullptr, &error, "", nullptr, &outcome);
  if (result != kDeliveryAccepted && result != kDeliveryPartial && result != kDeliveryRefused)
    abort();
  if (result == kDeliveryRefused && outcome.served != 0 && outcome.skipped == 0) abort();
  if (result == kDeliveryPartial && (outcome.failed == 0 || error.empty())) abort();
  return 0;
}
