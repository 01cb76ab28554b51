// Feeds arbitrary exit bytes to the relay's client session, with one CONNECT stream open, so
// that nghttp2 and our callbacks (headers, status, data, resets, GOAWAY) see them.

#include <asio/io_context.hpp>
#include <cstddef>
#include <cstdint>

#include "../src/relay_core.hpp"

using namespace qv::browser_relay::detail;

namespace {

void drain(nghttp2_session* session) {
  const std::uint8_t* data = nullptr;
  while (nghttp2_session_mem_send(session, &data) > 0) {
  }
}

nghttp2_nv field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static asio::io_context context;
  auto core = std::make_shared<ConnectionCore>(asio::make_strand(context.get_executor()),
                                               asio::ssl::context(asio::ssl::context::tls_client));
  core->session = make_client_session(*core, {});
  if (!core->session) return 0;
  core->writing = true;  // nothing is written: the session's output is drained here
  auto stream = std::make_shared<StreamCore>(core);
  const nghttp2_nv fields[] = {field(":method", "CONNECT"), field(":authority", "origin.test:443"),
                               field("proxy-authorization", "Basic eDp5")};
  const nghttp2_data_provider provider = outgoing_provider(*stream);
  stream->id =
      nghttp2_submit_request(core->session, nullptr, fields, std::size(fields), &provider, nullptr);
  if (stream->id < 0) return 0;
  core->streams[stream->id] = stream;
  drain(core->session);
  stream->sending = "hello";
  stream->end_wanted = true;
  nghttp2_session_resume_data(core->session, stream->id);
  if (nghttp2_session_mem_recv(core->session, data, size) >= 0) {
    // What a reader would take goes back to the windows.
    if (!stream->closed) core->consume(*stream, stream->unconsumed);
    drain(core->session);
  }
  core->fail("done");
  return 0;
}
