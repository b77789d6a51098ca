/*
 * Keys of a script held in a queue, each token with the virtual time it is due; read and
 * keyWaiting look only at the front, so a token not yet due holds back those behind it.
 */
#include "console/keyboard.h"

#include "console/clock.h"

namespace k7q {

void ScriptedKeyboard::push(std::string token, std::int64_t dueMs) {
    pending_.push_back(Pending{std::move(token), dueMs});
}

void ScriptedKeyboard::type(std::string_view text, std::int64_t dueMs) {
    for (const char c : text) push(std::string(1, c), dueMs);
}

std::string ScriptedKeyboard::read() {
    // An empty queue is a closed keyboard: Esc.
    if (pending_.empty()) return std::string(1, '\x1b');
    if (pending_.front().dueMs > clock_.nowMs()) return {};
    std::string token = std::move(pending_.front().token);
    pending_.pop_front();
    return token;
}

bool ScriptedKeyboard::keyWaiting() {
    return !pending_.empty() && pending_.front().dueMs <= clock_.nowMs();
}

}  // namespace k7q
