/*
 * Implements the Client declared in client.h. Dial connects with a timeout and hangs up on a
 * server whose uid is not trusted; otherwise it wraps the connection in a delimited FramedChannel
 * under a ChannelPipe. Call sends one Request envelope and waits for one answer, and AddKey
 * appends an encryption stage to the pipe.
 */
#include "logon/client/client.h"

#include "logon/protocol/encrypted_channel.h"
#include "logon/protocol/envelope.h"

namespace orra::logon {

const base::Error& ErrUntrustedServer() {
  static const base::Error err = base::Error::New("the server is not the agent");
  return err;
}

base::Result<std::unique_ptr<Client>> Client::Dial(const std::string& path,
                                                   std::chrono::milliseconds timeout,
                                                   const std::set<uid_t>& trustedServers) {
  auto connection = platform::DialLocal(path, timeout);
  if (!connection) return base::Fail(connection.error());
  const uid_t server = (*connection)->PeerUid();
  if (!trustedServers.contains(server)) {
    (*connection)->Close();
    return base::Fail(base::Wrapf(ErrUntrustedServer(),
                                  "{}: {} (it runs as uid {}, which is not trusted)", path,
                                  ErrUntrustedServer(), server));
  }
  return std::unique_ptr<Client>(new Client(std::move(*connection)));
}

// Members are built in the header's order, connection_ then base_ then pipe_: base_ is built on
// *connection_ and pipe_ on base_, so that order must not change.
Client::Client(std::unique_ptr<platform::LocalConnection> connection)
    : connection_(std::move(connection)),
      base_(*connection_, std::string(kDelimiter), std::stop_token()),
      pipe_(base_) {}

base::Result<std::string> Client::Call(std::string_view action, const base::json::Raw& data) {
  ORRA_RETURN_IF_ERROR(Write(base::json::Encode(Request{std::string(action), data})));
  auto answer = Read();
  if (!answer) return base::Fail(answer.error());
  if (!*answer) return base::Fail(base::Error::New("the server closed the connection"));
  return std::move(**answer);
}

base::Error Client::AddKey(std::string_view key) {
  auto stage = NewEncryptedChannel(key);
  if (!stage) return stage.error();
  pipe_.AddPipe(std::move(*stage));
  return {};
}

}  // namespace orra::logon
