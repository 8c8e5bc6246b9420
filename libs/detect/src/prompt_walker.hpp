// The walk over AI request bodies shared by collect mode and rewrite mode.
#pragma once

#include <string>
#include <vector>

#include "qvnimbrel/detect/prompt_items.hpp"

namespace qvn::detect {

class PromptWalker {
 public:
  // Collect mode: whether message texts are copied from the body or moved out of it.
  enum class Texts { copy, take };

  // Collect mode when `fn` is null; rewrite mode otherwise (items are then not kept).
  explicit PromptWalker(const TextFunction* fn, Texts texts = Texts::copy)
      : fn_(fn), texts_(texts) {}

  void walk_body(Json& body);
  void walk_tool_call(Json& value);

  std::vector<PromptItem>& items() { return items_; }

 private:
  class RoleScope;

  bool rewrite() const { return fn_ != nullptr; }
  void take_text(Json& value);
  void walk_part(Json& part);
  void walk_content(Json& value);
  // The deep walk; iterative, so nested JSON inside tool-call strings cannot exhaust the
  // stack of the calling thread.
  void walk_value(Json& value);

  std::vector<PromptItem> items_;
  std::string role_ = "user";
  bool in_tool_call_ = false;
  std::vector<std::string>* leaves_ = nullptr;  // collect mode, inside a tool call
  const TextFunction* fn_;
  Texts texts_;
};

}  // namespace qvn::detect
