// The query dispatcher: the command table, the ping words and one pass over cmdq.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/hostlink/module_states.h"

namespace qex {

using Fields = std::vector<std::string>;
// An operation is handed the shared context and the module states; its row passes on the
// part it uses.
using Operation =
    std::function<std::string(Context& ctx, ModuleStates& states, const Fields& fields)>;

// One row per command word: the fewest fields it needs and the operation serving it.
struct CommandRow {
  std::string_view word;
  std::size_t minFields;
  Operation operation;
};

std::span<const CommandRow> commandTable();

// Runs one command text: ping words ping; below the weight gate the table row runs.
// Returns the reply, empty for none.
std::string dispatchCommand(Context& ctx, ModuleStates& states, const std::string& text);

// One pass of five slots over cmdq, each pausing 10 ms and serving at most one command.
// `pause` replaces the 10 ms wait; empty: it is slept.
void doTask(Context& ctx, ModuleStates& states,
            const std::function<void(std::chrono::milliseconds)>& pause = {});

}  // namespace qex
