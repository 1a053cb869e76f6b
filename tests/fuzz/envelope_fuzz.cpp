// verifiedPayload on arbitrary envelopes, for each document type: whatever it returns
// must be the payload of an envelope that signs it under the build's key.
#include <cstddef>
#include <cstdint>

#include "alphaplan/installer.h"
#include "alphaplan/update.h"
#include "fuzz_support.h"
#include "json/json.h"

using namespace alpha;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> document(data, size);
  for (const alphaplan::DocumentType* type :
       {&alphaplan::kManifestDocument, &alphaplan::kHeadDocument, &alphaplan::kPackIndexDocument}) {
    // The same bytes are tried as each document type, because the label and the payload limit come
    // from the type.
    auto payload = verifiedPayload(document, fuzz::publicKey(), *type);
    if (!payload) {
      fuzz::require(is(payload.error(), errors::kRejected), "every refusal is actualizacion rechazada");
      continue;
    }
    fuzz::require(payload->size() <= static_cast<size_t>(type->PayloadLimit), "payload within its limit");
    alphaplan::envelope env;
    // The envelope is decoded again from the raw input, so the checks below compare against what
    // was sent and not against verifiedPayload's own output.
    fuzz::require(!json::decode(fuzz::text(data, size), env), "an accepted envelope reads strictly");
    auto decoded = base64Decode(env.Payload);
    fuzz::require(decoded && *decoded == *payload, "the payload is the envelope's payload");
    auto signature = base64Decode(env.Signature);
    // The signed message is rebuilt by hand. The zero byte marks where the label ends: without it,
    // label "ab" with payload "c" and label "a" with payload "bc" would both give "abc".
    Bytes message(type->Label.begin(), type->Label.end());
    message.push_back(0);
    message.insert(message.end(), payload->begin(), payload->end());
    fuzz::require(signature && ed25519Verify(fuzz::publicKey(), message, *signature),
                  "the signature covers label, zero byte and payload");
  }
  return 0;
}
