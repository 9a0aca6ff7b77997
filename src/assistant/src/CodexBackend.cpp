/*
 * Passes each completion request, along with its callback, to the shared CodexAppServer.
 */
#include "assistant/AssistantBackend.h"
#include "assistant/CodexAppServer.h"

namespace assistant {

void CodexBackend::complete(const AssistantRequest& request, Callback<AssistantRawResponse> done) {
  CodexAppServer::shared().complete(request, std::move(done));
}

}  // namespace assistant
