/*
 * Checks the text, identity, payload and code rules of Error, then the propagation macros and
 * Guard. Texts made by wrapping and joining are compared whole, while identity is tested with
 * sentinels. Half, Quarter and CheckEven give the macros real functions to return from.
 */
#include "kit/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "kit/base/guard.h"

namespace kit {
namespace {

const Error ErrNotFound("not found");

struct HttpStatus {
  int code;
};

TEST(Error, WrappingReadsPrefixColonCauseAndKeepsIdentity) {
  Error inner = Wrapf(ErrNotFound, "open {}", "state.json");
  Error outer = Wrapf(inner, "load");
  EXPECT_EQ(outer.Message(), "load: open state.json: not found");
  EXPECT_TRUE(Is(outer, ErrNotFound));
  EXPECT_FALSE(Is(outer, ErrEOF));
  EXPECT_FALSE(Is(Error("not found"), ErrNotFound)) << "identity, not text";
  EXPECT_EQ(Error::Wrap(ErrNotFound, "").Message(), "not found");
  // Even an empty prefix makes a new node; the match comes through its cause.
  EXPECT_TRUE(Is(Error::Wrap(ErrNotFound, ""), ErrNotFound));
}

TEST(Error, TypedPayloadIsFoundThroughWrapsAndStillMatchesItsSentinel) {
  Error typed = Error::WithPayload("bad status", HttpStatus{404}, &ErrNotFound);
  Error outer = Wrapf(typed, "fetch");
  // The payload sits one level below the outer wrap. As walks down to it and compares the exact
  // type, so asking for int finds nothing.
  ASSERT_NE(As<HttpStatus>(outer), nullptr);
  EXPECT_EQ(As<HttpStatus>(outer)->code, 404);
  EXPECT_EQ(As<int>(outer), nullptr);
  EXPECT_TRUE(Is(outer, ErrNotFound));
  EXPECT_EQ(outer.Message(), "fetch: bad status: not found");
}

TEST(Error, SystemCodesAreReachableThroughTheChain) {
  // ECONNRESET maps to no sentinel, so FromCode keeps the code in a node, here under two wraps,
  // "read" and "relay".
  Error e = Wrapf(FromCode(std::error_code(ECONNRESET, std::system_category()), "read"), "relay");
  EXPECT_TRUE(IsCode(e, std::errc::connection_reset));
  EXPECT_TRUE(IsOrdinaryEnding(e));
  EXPECT_EQ(e.Code().value(), ECONNRESET);
}

TEST(Error, JoinDropsEmptyAndRepeatedAndFlattens) {
  struct Case {
    std::vector<Error> in;
    std::string want;
  };
  // The last row flattens to a, b, b, and the second b is dropped by its text. A single remaining
  // error, as in the third row, gets no brackets.
  const std::vector<Case> cases = {
      {{}, ""},
      {{Error(), Error()}, ""},
      {{Error("a")}, "a"},
      {{Error("a"), Error(), Error("b")}, "(a | b)"},
      {{Error("a"), Error("a"), Error("b")}, "(a | b)"},
      {{Join({Error("a"), Error("b")}), Error("c")}, "(a | b | c)"},
      {{Join({Error("a"), Error("b")}), Error("b")}, "(a | b)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Join(c.in).Message(), c.want);
  }
  EXPECT_EQ(JoinLines({Error("a"), Error("b")}).Message(), "a\nb");
  EXPECT_TRUE(JoinStatus({Error(), Error()}).has_value());
  Error joined = Join({Error("x"), Wrapf(ErrNotFound, "y")});
  EXPECT_TRUE(Is(joined, ErrNotFound));
  EXPECT_TRUE(Is(Join({ErrEOF}), ErrEOF)) << "a single error is returned as itself";
}

TEST(Error, OrdinaryEndings) {
  struct Case {
    Error err;
    bool ordinary;
  };
  // Timed-out and cancelled codes become sentinels; broken pipe and not connected keep their codes
  // and match through the code list. Connection refused is in neither group, and an empty error is
  // no ending at all.
  const std::vector<Case> cases = {
      {ErrEOF, true},
      {Wrapf(ErrClosed, "write"), true},
      {ErrCanceled, true},
      {ErrDeadlineExceeded, true},
      {ErrTimeout, true},
      {FromCode(std::make_error_code(std::errc::broken_pipe)), true},
      {FromCode(std::make_error_code(std::errc::not_connected)), true},
      {FromCode(std::make_error_code(std::errc::timed_out)), true},
      {FromCode(std::make_error_code(std::errc::operation_canceled)), true},
      {FromCode(std::make_error_code(std::errc::connection_refused)), false},
      {Error("handshake failed"), false},
      {Error(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsOrdinaryEnding(c.err), c.ordinary) << c.err.Message();
  }
  EXPECT_TRUE(Is(FromCode(std::make_error_code(std::errc::operation_canceled)), ErrCanceled));
  EXPECT_EQ(FromCode(std::make_error_code(std::errc::timed_out), "dial").Message(),
            "dial: i/o timeout");
}

Result<int> Half(int v) {
  if (v % 2) return Fail(Errorf("odd value {}", v));
  return v / 2;
}

Result<int> Quarter(int v) {
  KIT_ASSIGN_OR_RETURN(int h, Half(v));
  // The macro's temporary is named after the line number, so two uses fit in one scope if they
  // stand on separate lines. For 6 the first use gives 3, and this one returns "odd value 3".
  KIT_ASSIGN_OR_RETURN(h, Half(h));
  return h;
}

Status CheckEven(int v) {
  KIT_TRY(Half(v));
  return Ok();
}

TEST(Error, TryMacrosPropagate) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd value 3");
  EXPECT_TRUE(CheckEven(2));
  EXPECT_EQ(CheckEven(3).error().Message(), "odd value 3");
}

TEST(Guard, CatchesWhatEscapesWithAStackTrace) {
  auto r = Guard("Start", []() -> int { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  // rfind from position 0 tests for a prefix; the size check then shows that something follows the
  // first line.
  EXPECT_EQ(r.error().Message().rfind("Start panic: boom\n", 0), 0u) << r.error().Message();
  EXPECT_GT(r.error().Message().size(), std::string("Start panic: boom\n").size());

  // A callable that already returns a Result gets it back as is, not nested in another.
  auto ok = Guard("Stop", [] { return Result<int>(7); });
  EXPECT_EQ(*ok, 7);
  auto failed = Guard("Stop", []() -> Result<int> { return Fail("nope"); });
  EXPECT_EQ(failed.error().Message(), "nope");
  auto v = Guard("Void", [] {});
  EXPECT_TRUE(v);
  auto odd = Guard("Odd", [] { throw 42; });
  EXPECT_EQ(odd.error().Message().rfind("Odd panic: unknown exception", 0), 0u);
}

}  // namespace
}  // namespace kit
