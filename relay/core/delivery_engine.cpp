// The delivery engine's frame (see delivery_engine.h).
#include "relay/core/delivery_engine.h"

int DeliverMMSMessage(MmsRecipientList& recipients, size_t count, std::string_view account,
                      std::string_view sender, std::string_view displayName,
                      std::string_view origin, std::string_view description,
                      uint32_t messageNumber, std::string& storeName, std::string_view messageId,
                      bool receivedByMail, const unsigned char* pdu, size_t pduLength,
                      const DeliveryOptions* options, std::string* errorText,
                      std::string_view smsSenderOverride, const char* request,
                      DeliveryOutcome* outcome) {
  (void)recipients, (void)count, (void)account, (void)sender, (void)displayName, (void)origin,
      (void)description, (void)messageNumber, (void)storeName, (void)messageId,
      (void)receivedByMail, (void)pdu, (void)pduLength, (void)options, (void)smsSenderOverride,
      (void)request, (void)outcome;
  if (errorText != nullptr) *errorText = "Delivery not available";
  return kDeliveryRefused;
}
