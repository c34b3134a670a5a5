#include "logon/request.h"

#include "crypto/secure_memory.h"
#include "logon/handshake.h"
#include "logon/protocol/encrypted_channel.h"
#include "logon/protocol/ipc_log.h"

namespace orra::logon {

void HandleMessage(Session& session, std::string_view message) {
  Request request;
  if (base::Error err = base::json::Decode(message, request); err.failed()) {
    ORRA_ERROR(IpcLog(), "Fail to parse request ({}, {})", err, message);
    responseError(session.channel, kCodeInvalidRequest, "invalid request");
    return;
  }
  if (request.action != "auth") {
    session.handlers.router(session.authenticated, request, session.channel, session.stop,
                            session.user);
    return;
  }
  auto key = session.handlers.handshake(request.data, session.channel, session.stop);
  if (!key) {
    ORRA_WARN(IpcLog(), "SRP failed");
    return;
  }
  // A further handshake on an authenticated connection adds an inner layer: both keys apply.
  auto stage = NewEncryptedChannel(*key);
  crypto::Wipe(*key);
  if (!stage) {
    ORRA_ERROR(IpcLog(), "NewEncryptedChannel ({})", stage.error());
    return;
  }
  session.channel.AddPipe(std::move(*stage));
  session.authenticated = true;
  // The handshake proved the password of the name its first step asked for.
  authRequest asked;
  session.user = base::json::Decode(request.data.text, asked).ok() ? asked.username : "";
}

}  // namespace orra::logon
