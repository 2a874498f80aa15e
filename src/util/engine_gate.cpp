#include "util/engine_gate.h"

#include <new>

#include "util/lock_rank.h"
#include "util/panic.h"

namespace qm {

namespace {

struct GateState {
  std::mutex mutex;
  std::condition_variable shared_turn;
  std::condition_variable exclusive_turn;
  uint32_t readers = 0;
  uint32_t writers_waiting = 0;
  bool writer = false;
};

// Lives until the process ends; rebuilt in place in a forked child.
alignas(GateState) unsigned char gate_storage[sizeof(GateState)];
GateState* gate_state() {
  static GateState* g = new (gate_storage) GateState();
  return g;
}

// What this thread holds, and how many nested entries it made.
thread_local EngineGate::Mode held_mode = EngineGate::Mode::None;
thread_local uint32_t depth = 0;

bool reenter() {
  if (held_mode == EngineGate::Mode::None) return false;
  ++depth;
  return true;
}

}  // namespace

EngineGate::Mode EngineGate::held() { return held_mode; }

bool EngineGate::try_enter_shared() {
  if (reenter()) return true;
  GateState& g = *gate_state();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.writer || g.writers_waiting != 0) return false;
  ++g.readers;
  held_mode = Mode::Shared;
  depth = 1;
  return true;
}

void EngineGate::enter_shared() {
  if (reenter()) return;
  lock_rank::check(lock_rank::kGate);
  GateState& g = *gate_state();
  std::unique_lock<std::mutex> lock(g.mutex);
  g.shared_turn.wait(lock, [&] { return !g.writer && g.writers_waiting == 0; });
  ++g.readers;
  held_mode = Mode::Shared;
  depth = 1;
}

void EngineGate::leave_shared() {
  if (--depth != 0) return;
  GateState& g = *gate_state();
  const Mode mode = held_mode;
  held_mode = Mode::None;
  std::lock_guard<std::mutex> lock(g.mutex);
  if (mode == Mode::Exclusive) {
    // The outermost entry of this thread was exclusive.
    g.writer = false;
    if (g.writers_waiting != 0) {
      g.exclusive_turn.notify_one();
    } else {
      g.shared_turn.notify_all();
    }
    return;
  }
  if (--g.readers == 0 && g.writers_waiting != 0) g.exclusive_turn.notify_one();
}

bool EngineGate::try_enter_exclusive() {
  if (held_mode == Mode::Shared) panic("the engine gate cannot be taken exclusively while it is held shared");
  if (reenter()) return true;
  GateState& g = *gate_state();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.writer || g.readers != 0) return false;
  g.writer = true;
  held_mode = Mode::Exclusive;
  depth = 1;
  return true;
}

void EngineGate::enter_exclusive() {
  if (held_mode == Mode::Shared) panic("the engine gate cannot be taken exclusively while it is held shared");
  if (reenter()) return;
  lock_rank::check(lock_rank::kGate);
  GateState& g = *gate_state();
  std::unique_lock<std::mutex> lock(g.mutex);
  ++g.writers_waiting;
  g.exclusive_turn.wait(lock, [&] { return !g.writer && g.readers == 0; });
  --g.writers_waiting;
  g.writer = true;
  held_mode = Mode::Exclusive;
  depth = 1;
}

void EngineGate::leave_exclusive() { leave_shared(); }

void EngineGate::reset_in_child() {
  // The old state may hold a mutex or condition variables that threads of
  // the parent were using; they do not exist here, so the state is rebuilt
  // rather than unlocked.
  new (gate_storage) GateState();
  gate_state();
  held_mode = Mode::None;
  depth = 0;
}

}  // namespace qm
