/*
 * Drives a small door machine through the state-machine calls and checks return codes, the state
 * reached, the order of actions and the texts traced. SmTest builds the event, transition and
 * state tables afresh; a test may alter them before creating the machine, then runs it and posts
 * events. Actions append a word to the log in the shared Context, and actions() hands that log
 * over and empties it, so a check sees only what happened since the previous one. Error and
 * progress texts are read back from the trace buffers by name.
 */
#include <zil/zil_dt.h>
#include <zil/zil_sm.h>

#include <gtest/gtest.h>

#include "zil_trace_texts.h"
#include "zil_testing.h"

#include <string>
#include <utility>
#include <vector>

namespace {

// Expected for null pointers, for event and state numbers out of range and for unknown attribute
// flags.
constexpr uint32_t kInvalid = 0xA0000016u;
// Expected when the request is well formed but does not fit: a stopped machine, a state without a
// matching transition, or a definition that contradicts itself.
constexpr uint32_t kIncompatible = 0xA0000001u;
// Expected when a persistent event would lead back to the state it started from.
constexpr uint32_t kStayed = 0xA0000011u;
constexpr const char *kInvalidRequest = "**error** Invalid request";

// The values index events_. kEventCount is also the first number past the table and, in Context,
// the mark for posting nothing.
enum Event : uint32_t { kOpen, kClose, kKnock, kSlam, kLock, kBounce, kEventCount };
// The values index states_ and are what zil_sm_set_state takes; zil_sm_get_state returns the ids
// 10 to 14 from the state rows instead.
enum State : uint32_t { kClosed, kOpened, kSlammed, kShut, kLocked, kStateCount };

// What the actions did, in order; an action may also post an event.
struct Context {
  std::vector<std::string> log;
  uint32_t post_from_open = kEventCount;  // kEventCount: post nothing
};

// The word is a template argument, so each action is a plain function of its own that fits the
// table's function pointer and needs no extra data.
template <const char *kWhat>
uint32_t note(zil_sm *sm, void *context) {
  auto *c = static_cast<Context *>(context);
  c->log.push_back(kWhat);
  if (std::string(kWhat) == "open" && c->post_from_open != kEventCount) {
    const uint32_t event = c->post_from_open;
    // Cleared before posting, since the nested event may run further actions; a later "open" must
    // not post again.
    c->post_from_open = kEventCount;
    zil_sm_post_event(sm, event);
  }
  // Posts that run these actions are still expected to return 0, so this 1 must not come through
  // as the result of a post.
  return 1;
}

// Named arrays because a string literal cannot be a template argument, while a constant array with
// static storage can.
constexpr char kOpenA[] = "open", kCloseA[] = "close", kAgain[] = "again", kLockA[] = "lock",
               kBounceA[] = "bounce", kSlam1[] = "slam 1", kSlam2[] = "slam 2", kSettle[] = "settle",
               kUnlock[] = "unlock", kExitClosed[] = "exit closed", kEnterOpened[] = "enter opened";

// A door, built afresh for every test since the first create writes it:
//   closed (exit action)  --open--> opened, --lock--> locked, --bounce--> closed
//   opened (enter action) --close--> closed, --open--> opened, --slam--> slammed
//   slammed               --slam--> shut
//   shut (idle)           --idle--> closed
//   locked (idle)         --idle--> closed
// knock may be ignored; slam and bounce are persistent.
class SmTest : public zil::test::FamilyMemoryBalance {
 protected:
  void SetUp() override {
    FamilyMemoryBalance::SetUp();
    events_[kOpen] = {"open", 0};
    events_[kClose] = {"close", 0};
    events_[kKnock] = {"knock", ZIL_SM_EVENT_IGNORABLE};
    events_[kSlam] = {"slam", ZIL_SM_EVENT_PERSISTENT};
    events_[kLock] = {"lock", 0};
    events_[kBounce] = {"bounce", ZIL_SM_EVENT_PERSISTENT};
    zil_sm_state *s = states_;
    // A row holds target state, event and action. The rows point into states_, which is filled
    // further down; only the addresses are needed here.
    closed_t_[0] = {&s[kOpened], kOpen, note<kOpenA>};
    closed_t_[1] = {&s[kLocked], kLock, note<kLockA>};
    closed_t_[2] = {&s[kClosed], kBounce, note<kBounceA>};
    // The exit action is a row too, under a pseudo-event and with its own state as target. It
    // belongs with the exit flag in the state row; the enter row of opened is built likewise.
    closed_t_[3] = {&s[kClosed], ZIL_SM_EVENT_EXIT, note<kExitClosed>};
    opened_t_[0] = {&s[kClosed], kClose, note<kCloseA>};
    opened_t_[1] = {&s[kOpened], kOpen, note<kAgain>};
    opened_t_[2] = {&s[kSlammed], kSlam, note<kSlam1>};
    opened_t_[3] = {&s[kOpened], ZIL_SM_EVENT_ENTER, note<kEnterOpened>};
    slammed_t_[0] = {&s[kShut], kSlam, note<kSlam2>};
    shut_t_[0] = {&s[kClosed], ZIL_SM_EVENT_IDLE, note<kSettle>};
    locked_t_[0] = {&s[kClosed], ZIL_SM_EVENT_IDLE, note<kUnlock>};
    // The first number is the id reported to callers and printed in traces. The flags must agree
    // with the pseudo-event rows above, as the missing-enter test shows.
    s[kClosed] = {10, "closed", closed_t_, ZIL_SM_STATE_EXIT, nullptr, nullptr, nullptr};
    s[kOpened] = {11, "opened", opened_t_, ZIL_SM_STATE_ENTER, nullptr, nullptr, nullptr};
    s[kSlammed] = {12, "slammed", slammed_t_, 0, nullptr, nullptr, nullptr};
    s[kShut] = {13, "shut", shut_t_, ZIL_SM_STATE_IDLE, nullptr, nullptr, nullptr};
    s[kLocked] = {14, "locked", locked_t_, ZIL_SM_STATE_IDLE, nullptr, nullptr, nullptr};
    for (uint32_t i = 0; i < kStateCount; ++i) table_[i] = &s[i];
    // No initial state is named, and the machine then starts in the first one, closed.
    def_ = {"door", kEventCount, events_, kStateCount, table_, nullptr, 0};
  }
  void TearDown() override {
    // Null when a test made no machine or its creation was refused. Tests that destroy theirs
    // midway create another, which is released here.
    if (sm_) {
      EXPECT_EQ(zil_sm_destroy(&sm_), 0u);
    }
    FamilyMemoryBalance::TearDown();
  }

  // A failed ASSERT leaves only this helper, not the calling test; it does keep run from being
  // called on a machine that was not created.
  void create_and_run(const zil_sm_attr *attr = nullptr) {
    ASSERT_EQ(zil_sm_create(&def_, &ctx_, attr, &sm_), 0u);
    ASSERT_EQ(zil_sm_run(sm_), 0u);
  }

  // The actions run since the last call.
  std::vector<std::string> actions() { return std::exchange(ctx_.log, {}); }

  // Compares whole texts and accepts a match at any position, as the buffer may hold other records
  // as well.
  static bool has_text(const std::vector<std::string> &texts, const std::string &text) {
    for (const std::string &t : texts) {
      if (t == text) return true;
    }
    return false;
  }

  using Log = std::vector<std::string>;
  zil_sm_event events_[kEventCount];
  // One entry more than is filled in stays zeroed at the end of each table, for instance the fifth
  // of closed_t_. The state rows give no count of their transitions.
  zil_sm_transition closed_t_[5] = {}, opened_t_[5] = {}, slammed_t_[2] = {}, shut_t_[2] = {},
                    locked_t_[2] = {};
  zil_sm_state states_[kStateCount];
  zil_sm_state *table_[kStateCount + 1] = {};
  zil_sm_def def_;
  Context ctx_;
  zil_sm *sm_ = nullptr;
};

TEST_F(SmTest, PostingBeforeRunIsRefused) {
  ASSERT_EQ(zil_sm_create(&def_, &ctx_, nullptr, &sm_), 0u);
  // The first create marks the definition as prepared, so it writes to def_ and the tables must
  // not be constant.
  EXPECT_EQ(def_.flags & ZIL_SM_DEF_PREPARED, ZIL_SM_DEF_PREPARED);
  EXPECT_EQ(zil_sm_is_running(sm_), 0u);
  EXPECT_EQ(zil_sm_get_state(sm_), 10);
  EXPECT_EQ(zil_sm_post_event(sm_, kOpen), kIncompatible);
  EXPECT_TRUE(actions().empty());
  // The text ends in the definition's name and the instance's name, which is "?" when no name
  // callback was given.
  EXPECT_TRUE(has_text(zil::test::trace_texts("zil.gen.buffer.errors"),
                       "Event 'open' ignored because the state machine is stopped: door ?"));
}

TEST_F(SmTest, ExitThenEnterThenTheTransitionsAction) {
  create_and_run();
  EXPECT_EQ(zil_sm_is_running(sm_), 1u);
  EXPECT_EQ(zil_sm_post_event(sm_, kOpen), 0u);
  // The enter action of the new state runs before the action of the transition that leads there.
  EXPECT_EQ(actions(), (Log{"exit closed", "enter opened", "open"}));
  EXPECT_EQ(zil_sm_get_state(sm_), 11);
  // To the same state: only the transition's action.
  EXPECT_EQ(zil_sm_post_event(sm_, kOpen), 0u);
  EXPECT_EQ(actions(), (Log{"again"}));
  EXPECT_EQ(zil_sm_post_event(sm_, kClose), 0u);
  // Only one entry, since opened has no exit action and closed no enter action.
  EXPECT_EQ(actions(), (Log{"close"}));
  EXPECT_EQ(zil_sm_get_state(sm_), 10);
}

TEST_F(SmTest, ArrivingInAnIdleStateMovesOnWithinThePost) {
  create_and_run();
  // Lock leads to locked, whose idle transition fires before the post returns, so the caller never
  // sees id 14. Closed has no idle transition, which ends the chain.
  EXPECT_EQ(zil_sm_post_event(sm_, kLock), 0u);
  EXPECT_EQ(actions(), (Log{"exit closed", "lock", "unlock"}));
  EXPECT_EQ(zil_sm_get_state(sm_), 10);
}

TEST_F(SmTest, EventsWithoutATransition) {
  create_and_run();
  struct Case {
    const char *what;
    uint32_t event;
    uint32_t want;
  };
  // The rows share one machine in closed. That works because none of them may move it, which the
  // loop checks after each post.
  const Case cases[] = {
      {"no transition", kClose, kIncompatible},
      {"no transition, but the event may be ignored", kKnock, 0},
      {"idle posted to a state without an idle transition", ZIL_SM_EVENT_IDLE, kIncompatible},
      {"past the event table", kEventCount, kInvalid},
      {"the enter pseudo-event is no event to post", ZIL_SM_EVENT_ENTER, kInvalid},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zil_sm_post_event(sm_, c.event), c.want);
    EXPECT_EQ(zil_sm_get_state(sm_), 10);
  }
  EXPECT_TRUE(actions().empty());
  const auto errors = zil::test::trace_texts("zil.gen.buffer.errors");
  EXPECT_TRUE(has_text(errors, "Event 'close' is invalid for the current state 'closed': door ?"));
  EXPECT_TRUE(has_text(errors, "Event 'idle' is invalid for the current state 'closed': door ?"));
  EXPECT_EQ(zil_sm_post_event(nullptr, kOpen), kInvalid);
}

TEST_F(SmTest, PersistentEventTravelsWhileStatesHandleIt) {
  create_and_run();
  ASSERT_EQ(zil_sm_post_event(sm_, kOpen), 0u);
  // Drops the entries left by opening the door, so the next check sees those of slam alone.
  actions();
  // Shut has no slam transition. For a persistent event that has already moved the machine this is
  // the normal end, not an error, so the result is 0.
  EXPECT_EQ(zil_sm_post_event(sm_, kSlam), 0u);
  // opened -> slammed -> shut, where slam ends and the idle transition takes over.
  EXPECT_EQ(actions(), (Log{"slam 1", "slam 2", "settle"}));
  EXPECT_EQ(zil_sm_get_state(sm_), 10);
}

TEST_F(SmTest, PersistentEventBackToItsStateIsRefusedBeforeAnyAction) {
  create_and_run();
  // The event would be handled in closed again and again without end, so the engine has to notice
  // it before the exit action runs.
  EXPECT_EQ(zil_sm_post_event(sm_, kBounce), kStayed);
  EXPECT_TRUE(actions().empty());  // not even closed's exit action
  EXPECT_EQ(zil_sm_get_state(sm_), 10);
  EXPECT_TRUE(has_text(zil::test::trace_texts("zil.gen.buffer.errors"),
                       "Persistent event 'bounce' did not leave the current state 'closed': door ?"));
}

TEST_F(SmTest, ActionsMayPostNestedEvents) {
  create_and_run();
  // The open action posts close while the outer post is still at work. The nested post runs to its
  // end, and the outer one must not put the machine back to opened afterwards.
  ctx_.post_from_open = kClose;
  EXPECT_EQ(zil_sm_post_event(sm_, kOpen), 0u);
  EXPECT_EQ(actions(), (Log{"exit closed", "enter opened", "open", "close"}));
  EXPECT_EQ(zil_sm_get_state(sm_), 10);
}

// The machine goes on from where an action put it, not from the target.
TEST_F(SmTest, ActionMovingTheMachineIsFollowed) {
  // Replaced before the first create. The lambda captures nothing, so it converts to the plain
  // function pointer of the table.
  opened_t_[2].action = [](zil_sm *sm, void *) -> uint32_t { return zil_sm_set_state(sm, kLocked); };
  create_and_run();
  // Takes the index kOpened, which is 1, whereas the state read back below is the id 11.
  ASSERT_EQ(zil_sm_set_state(sm_, kOpened), 0u);
  EXPECT_TRUE(actions().empty());  // no action on a set state
  EXPECT_EQ(zil_sm_get_state(sm_), 11);
  // The action leaves the machine in locked, which does not handle slam, so the persistent event
  // ends there and idle leads on to closed.
  EXPECT_EQ(zil_sm_post_event(sm_, kSlam), 0u);
  EXPECT_EQ(actions(), (Log{"unlock"}));  // locked's idle transition, not slammed's slam
  EXPECT_EQ(zil_sm_get_state(sm_), 10);
  EXPECT_EQ(zil_sm_set_state(sm_, kStateCount), kInvalid);
  EXPECT_EQ(zil_sm_set_state(nullptr, 0), kInvalid);
}

TEST_F(SmTest, MissingEnterEntryFailsTheFirstCreateOnly) {
  opened_t_[3] = {};  // the flag stays, its 16382 entry goes
  // The failing create clears the faulty enter flag but leaves the definition unprepared, so the
  // next create checks the corrected tables again and succeeds.
  EXPECT_EQ(zil_sm_create(&def_, &ctx_, nullptr, &sm_), kIncompatible);
  EXPECT_EQ(sm_, nullptr);
  EXPECT_EQ(def_.flags & ZIL_SM_DEF_PREPARED, 0u);
  EXPECT_EQ(states_[kOpened].flags & ZIL_SM_STATE_ENTER, 0u);
  EXPECT_TRUE(has_text(zil::test::trace_texts("zil.gen.buffer.errors"),
                       "Internal error while initializing state machine 'door', state 'opened': "
                       "missing enter action"));
  create_and_run();
  EXPECT_EQ(zil_sm_post_event(sm_, kOpen), 0u);
  // Without the flag the enter action is gone for good, while the exit action of closed still
  // runs.
  EXPECT_EQ(actions(), (Log{"exit closed", "open"}));
}

TEST_F(SmTest, RunTakesTheInitialStatesEnterAndIdle) {
  // Overrides the first state as starting point. Run itself takes the idle transition, so the
  // machine is in closed before an event is posted.
  def_.initial = &states_[kLocked];
  create_and_run();
  EXPECT_EQ(actions(), (Log{"unlock"}));
  EXPECT_EQ(zil_sm_get_state(sm_), 10);
  // Destroyed first because the next create overwrites sm_, and the old machine could then no
  // longer be released.
  EXPECT_EQ(zil_sm_destroy(&sm_), 0u);

  def_.initial = &states_[kOpened];
  // The definition is already prepared by now, yet the changed initial state must still be
  // honoured.
  create_and_run();
  EXPECT_EQ(actions(), (Log{"enter opened"}));
}

TEST_F(SmTest, ReinitGoesBackToTheInitialStateStopped) {
  create_and_run();
  ASSERT_EQ(zil_sm_post_event(sm_, kOpen), 0u);
  actions();
  // Going back runs no exit or enter action, and the machine refuses events until it is run again.
  EXPECT_EQ(zil_sm_reinit(sm_), 0u);
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(zil_sm_get_state(sm_), 10);
  EXPECT_EQ(zil_sm_is_running(sm_), 0u);
  EXPECT_EQ(zil_sm_post_event(sm_, kOpen), kIncompatible);
  EXPECT_EQ(zil_sm_reinit(nullptr), kInvalid);
}

TEST_F(SmTest, ProgressIsTracedOnlyForTracedInstances) {
  zil_sm_attr attr;
  ASSERT_EQ(zil_sm_attr_init(&attr), 0u);
  attr.flags = ZIL_SM_ATTR_TRACE;
  attr.name = [](void *) -> const char * { return "front"; };
  create_and_run(&attr);
  ASSERT_EQ(zil_sm_post_event(sm_, kOpen), 0u);
  ASSERT_EQ(zil_sm_post_event(sm_, kKnock), 0u);
  ASSERT_EQ(zil_sm_post_event(sm_, kSlam), 0u);
  // Events appear with their enum value, states with their id. Slam is announced once although it
  // takes two steps, and the idle move has a line of its own.
  const Log expected = {
      "sm_start door front\n",
      "door front: during state closed, got event 0(open)",
      "door front: state: 10(closed) -> 11(opened)",
      "door front: during state opened, got event 2(knock)",
      " (ignored)",
      "door front: during state opened, got event 3(slam)",
      "door front: state: 11(opened) -> 12(slammed)",
      "door front: state: 12(slammed) -> 13(shut)",
      "door front: idle during state shut",
      "door front: state: 13(shut) -> 10(closed)",
  };
  EXPECT_EQ(zil::test::trace_texts("zil.gen.buffer.events"), expected);
  EXPECT_STREQ(zil_sm_get_info(sm_), "front");
  ASSERT_EQ(zil_sm_destroy(&sm_), 0u);

  // Without the flag nothing more is written.
  create_and_run();
  ASSERT_EQ(zil_sm_post_event(sm_, kOpen), 0u);
  // The count is unchanged, so neither the destroy nor the untraced second machine added a record.
  EXPECT_EQ(zil::test::trace_texts("zil.gen.buffer.events").size(), expected.size());
  EXPECT_STREQ(zil_sm_get_info(sm_), "?");
}

TEST_F(SmTest, RunTracesTheInitialStatesSpecials) {
  def_.initial = &states_[kLocked];
  // Tracing is on but no name callback is set, so the texts show "?" for the instance.
  zil_sm_attr attr{nullptr, ZIL_SM_ATTR_TRACE};
  create_and_run(&attr);
  const auto texts = zil::test::trace_texts("zil.gen.buffer.events");
  EXPECT_TRUE(has_text(texts, "door ?: initial state locked has idle"));
  EXPECT_TRUE(has_text(texts, "door ?: during state locked, got event 16383(idle)"));
}

// Without an event table every event has flags 0 and the name "unknown".
TEST_F(SmTest, DefinitionWithoutEventTable) {
  // The event count stays at 6, so event numbers are still range-checked although there is nothing
  // to look up.
  def_.events = nullptr;
  create_and_run();
  EXPECT_EQ(zil_sm_post_event(sm_, kOpen), 0u);
  EXPECT_EQ(zil_sm_post_event(sm_, kSlam), 0u);  // not persistent now: one step
  EXPECT_EQ(zil_sm_get_state(sm_), 12);
  EXPECT_EQ(zil_sm_post_event(sm_, kKnock), kIncompatible);  // not ignorable either
  EXPECT_TRUE(has_text(zil::test::trace_texts("zil.gen.buffer.errors"),
                       "Event 'unknown' is invalid for the current state 'slammed': door ?"));
  // The name call answers with the error text here, not with the "unknown" used in traces.
  EXPECT_STREQ(zil_sm_get_event_name(&def_, kOpen), kInvalidRequest);
}

TEST_F(SmTest, RefusedArguments) {
  // 2 is not an accepted flag, so this attribute must be refused as a whole.
  zil_sm_attr bad{nullptr, 2};
  EXPECT_EQ(zil_sm_create(nullptr, &ctx_, nullptr, &sm_), kInvalid);
  EXPECT_EQ(zil_sm_create(&def_, &ctx_, nullptr, nullptr), kInvalid);
  EXPECT_EQ(zil_sm_create(&def_, &ctx_, &bad, &sm_), kInvalid);
  EXPECT_EQ(sm_, nullptr);
  EXPECT_EQ(def_.flags, 0u);  // nothing prepared by a refused create
  EXPECT_EQ(zil_sm_attr_init(nullptr), kInvalid);
  EXPECT_EQ(zil_sm_run(nullptr), kInvalid);
  EXPECT_EQ(zil_sm_destroy(nullptr), kInvalid);
  // Here the pointer to the handle is valid but the handle itself is null, since no create has
  // succeeded yet.
  EXPECT_EQ(zil_sm_destroy(&sm_), kInvalid);
  EXPECT_EQ(zil_sm_is_running(nullptr), 0u);
  // -1 cannot be mistaken for one of the door's ids.
  EXPECT_EQ(zil_sm_get_state(nullptr), -1);
  void *context = nullptr;
  EXPECT_EQ(zil_sm_get_context(nullptr, &context), kInvalid);

  create_and_run();
  EXPECT_EQ(zil_sm_get_context(sm_, nullptr), kInvalid);
  EXPECT_EQ(zil_sm_get_context(sm_, &context), 0u);
  EXPECT_EQ(context, &ctx_);
}

TEST_F(SmTest, NameCalls) {
  EXPECT_STREQ(zil_sm_get_name(&def_), "door");
  EXPECT_STREQ(zil_sm_get_event_name(&def_, kSlam), "slam");
  EXPECT_STREQ(zil_sm_get_state_name(&def_, kShut), "shut");
  // Bad arguments yield a readable text instead of null, so a caller can print the result
  // unchecked. The two counts are the first numbers past their tables.
  const char *invalid[] = {
      zil_sm_get_name(nullptr),
      zil_sm_get_info(nullptr),
      zil_sm_get_event_name(nullptr, 0),
      zil_sm_get_event_name(&def_, kEventCount),
      zil_sm_get_state_name(nullptr, 0),
      zil_sm_get_state_name(&def_, kStateCount),
  };
  for (const char *name : invalid) EXPECT_STREQ(name, kInvalidRequest);
}

}  // namespace
