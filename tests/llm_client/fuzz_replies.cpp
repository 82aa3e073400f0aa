// Provider reply bodies: the chat-completions and messages-format readers and
// the model-list reduction must take any bytes without fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "llm_client/llm_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  namespace llm = velto::llm_client;
  if (auto chat = llm::read_chat_response(body); !chat) (void)llm::decode_error(chat.error());
  if (auto msg = llm::read_messages_response(body); msg) (void)llm::collect_text_blocks(*msg);
  if (auto v = velto::json::Value::parse(body); v) (void)llm::model_names_from_reply(*v);
  return 0;
}
