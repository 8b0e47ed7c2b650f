// The query dispatcher: the command table, the ping words and one pass over cmdq. Each row
// names the exchange's weight counters its command spends (weight.h): a command meets the
// gates of those alone, so a busy futures counter holds no spot query back.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/core/context.h"
#include "bridge/core/weight.h"
#include "bridge/hostlink/module_states.h"

namespace qex {

using Fields = std::vector<std::string>;
// An operation is handed the shared context and the module states; its row passes on the
// part it uses.
using Operation =
    std::function<std::string(Context& ctx, ModuleStates& states, const Fields& fields)>;

// The counters a command spends, read from its fields (only called with at least the row's
// fewest fields).
using Spends = std::vector<WeightSpend> (*)(const Fields& fields);

// One row per command word: the fewest fields it needs, the operation serving it and what it
// spends.
struct CommandRow {
  std::string_view word;
  std::size_t minFields;
  Operation operation;
  Spends spends;
};

std::span<const CommandRow> commandTable();

// Why the weight gates would drop this command text now (for the log), or nullopt when they
// let it through or it names no table row.
std::optional<std::string> weightHoldOf(const Context& ctx, const std::string& text);

// Runs one command text: ping words ping; a table row runs when every counter it spends lets
// it through, else it is dropped with a line in the log. Returns the reply, empty for none.
std::string dispatchCommand(Context& ctx, ModuleStates& states, const std::string& text);

// One pass of five slots over cmdq, each pausing 10 ms and serving at most one command; kline
// commands whose ban has ended go back to cmdq first. `pause` replaces the 10 ms wait;
// empty: it is slept.
void doTask(Context& ctx, ModuleStates& states,
            const std::function<void(std::chrono::milliseconds)>& pause = {});

}  // namespace qex
