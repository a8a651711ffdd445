// The input senders: the exact bodies they put on the wire and the button
// mask they keep.

#include "fake_spice_server.h"
#include "log_capture.h"
#include "session_fixture.h"
#include "spice/messages.h"
#include "spice/spice.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{
using Chain = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

class SpiceInput : public SpiceSessionTest
{
protected:
  void SetUp() override
  {
    SpiceSessionTest::SetUp();
    bringUp();
  }
};
} // namespace

TEST_F(SpiceInput, KeyCodesOnTheWire)
{
  struct Case
  {
    const char* name;
    uint32_t code;
    Bytes down;
    Bytes up;
  };
  const Case cases[] = {
      {"A", 0x1E, {0x1E, 0, 0, 0}, {0x9E, 0, 0, 0}},
      {"Escape", 0x01, {0x01, 0, 0, 0}, {0x81, 0, 0, 0}},
      {"keypad 7", 0x47, {0x47, 0, 0, 0}, {0xC7, 0, 0, 0}},
      {"Insert", 0xE052, {0xE0, 0x52, 0, 0}, {0xE0, 0xD2, 0, 0}},
      {"right Control", 0xE01D, {0xE0, 0x1D, 0, 0}, {0xE0, 0x9D, 0, 0}},
      {"Print Screen", 0xE037, {0xE0, 0x37, 0, 0}, {0xE0, 0xB7, 0, 0}},
      // Bit 7 already set: the same bytes both ways.
      {"LANG1", 0xF2, {0xF2, 0, 0, 0}, {0xF2, 0, 0, 0}},
      {"LANG2", 0xF1, {0xF1, 0, 0, 0}, {0xF1, 0, 0, 0}},
  };
  LogCapture cap;
  int64_t serial = 0;
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(spice_key_down(c.code));
    EXPECT_TRUE(spice_key_up(c.code));
    expectMsg(s.inputs, SPICE_MSGC_INPUTS_KEY_DOWN, c.down, serial++);
    expectMsg(s.inputs, SPICE_MSGC_INPUTS_KEY_UP, c.up, serial++);
  }
  EXPECT_TRUE(s.main.quiet(20));
  EXPECT_TRUE(cap.chain().empty());
}

TEST_F(SpiceInput, ButtonMaskSequences)
{
  struct Step
  {
    bool press;
    uint32_t button;
    uint16_t mask; // carried by the message and kept afterwards
  };
  struct Case
  {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"left, right, release left, release right",
       {{true, 1, 1}, {true, 3, 5}, {false, 1, 4}, {false, 3, 0}}},
      {"middle", {{true, 2, 2}, {false, 2, 0}}},
      {"wheel leaves the mask",
       {{true, 1, 1}, {true, 4, 1}, {false, 4, 1}, {true, 5, 1}, {false, 5, 1}}},
      {"release of a button not held", {{false, 3, 1}, {false, 1, 0}, {false, 1, 0}}},
      {"second press of a held button", {{true, 2, 2}, {true, 2, 2}, {false, 2, 0}}},
      {"side and extra buttons have bits of their own",
       {{true, 6, 32}, {true, 7, 96}, {false, 6, 64}, {true, 1, 65}, {false, 7, 1}, {false, 1, 0}}},
      {"buttons beyond extra", {{true, 8, 0}, {false, 9, 0}}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    for (const Step& step : c.steps)
    {
      SCOPED_TRACE(step.button);
      EXPECT_TRUE(step.press ? spice_mouse_press(step.button) : spice_mouse_release(step.button));
      EXPECT_EQ(spice.mouse.buttonState, step.mask);
      expectMsg(s.inputs,
                step.press ? SPICE_MSGC_INPUTS_MOUSE_PRESS : SPICE_MSGC_INPUTS_MOUSE_RELEASE,
                {static_cast<uint8_t>(step.button), static_cast<uint8_t>(step.mask), 0});
    }
  }
}

TEST_F(SpiceInput, MotionAndPositionCarryTheMask)
{
  EXPECT_TRUE(spice_mouse_press(1));
  expectMsg(s.inputs, SPICE_MSGC_INPUTS_MOUSE_PRESS, {1, 1, 0});

  EXPECT_TRUE(spice_mouse_motion(-2, 300));
  expectMsg(s.inputs, SPICE_MSGC_INPUTS_MOUSE_MOTION,
            {0xFE, 0xFF, 0xFF, 0xFF, 0x2C, 0x01, 0, 0, 0x01, 0x00});
  // An x of -1 from the window system arrives as the unsigned FF FF FF FF.
  EXPECT_TRUE(spice_mouse_position(static_cast<uint32_t>(-1), 0x01020304));
  expectMsg(s.inputs, SPICE_MSGC_INPUTS_MOUSE_POSITION,
            {0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0x03, 0x02, 0x01, 0x01, 0x00, 0x00});
  EXPECT_TRUE(s.main.quiet(20));
}

TEST_F(SpiceInput, MouseModeGoesOnMain)
{
  EXPECT_TRUE(spice_mouse_mode(true));
  EXPECT_TRUE(spice_mouse_mode(false));
  expectMsg(s.main, SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST, {0x01, 0x00}, 0);
  expectMsg(s.main, SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST, {0x02, 0x00}, 1);
  EXPECT_TRUE(s.inputs.quiet(20));
}

TEST_F(SpiceInput, ClosedInputsChannelFailsEverySenderButKeepsTheMask)
{
  spice_disconnect_channel(&spice.scInputs);
  const Chain failed = {"E spice_write: not connected",
                        "E spice_write_msg: failed to write message header"};
  struct Case
  {
    const char* name;
    bool (*send)();
    uint32_t maskAfter;
  };
  const Case cases[] = {
      {"key down", [] { return spice_key_down(0x1E); }, 0},
      {"key up", [] { return spice_key_up(0x1E); }, 0},
      {"motion", [] { return spice_mouse_motion(1, 1); }, 0},
      {"position", [] { return spice_mouse_position(1, 1); }, 0},
      {"press right", [] { return spice_mouse_press(3); }, 4},
      {"press left", [] { return spice_mouse_press(1); }, 5},
      {"release right", [] { return spice_mouse_release(3); }, 1},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    EXPECT_FALSE(c.send());
    EXPECT_EQ(cap.chain(), failed);
    EXPECT_EQ(spice.mouse.buttonState, c.maskAfter);
  }
  // The main channel is still there for the mode request.
  EXPECT_TRUE(spice_mouse_mode(false));
  expectMsg(s.main, SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST, {0x02, 0x00});
}

// A session lost with keys held: nothing goes out while it is down (and
// nothing is logged for it), and the next link releases in the guest the
// keys whose release never reached the server, before any new input.
TEST_F(SpiceInput, KeysHeldAcrossALostSessionAreReleasedAtTheNextLink)
{
  ASSERT_TRUE(spice_key_down(0x1E));   // A, released before the loss
  ASSERT_TRUE(spice_key_down(0xE052)); // Insert, held
  ASSERT_TRUE(spice_key_down(0x2A));   // left Shift, held
  ASSERT_TRUE(spice_key_up(0x1E));
  for (int i = 0; i < 4; ++i)
  {
    FakeConn::Msg m;
    ASSERT_TRUE(s.inputs.recvMsg(&m));
  }
  s.inputs.close();
  s.main.close();
  while (spice_process())
  {
  }
  EXPECT_EQ(spice.end, SPICE_END_CLOSED);
  EXPECT_TRUE(spice_end_retryable(spice.end));
  spice_disconnect();

  {
    LogCapture cap;
    EXPECT_FALSE(spice_key_up(0x2A)); // let go while the session is down
    EXPECT_FALSE(spice_key_down(0x30));
    EXPECT_FALSE(spice_mouse_motion(1, 1));
    EXPECT_FALSE(spice_mouse_mode(true));
    EXPECT_TRUE(cap.chain().empty());
  }

  s.main.close();
  s.inputs.close();
  ServerSession again;
  ASSERT_NO_FATAL_FAILURE(linkSession(server, again, SESSION_ID + 1));
  EXPECT_EQ(spice.end, SPICE_END_NONE);

  // Shift's release failed, so it is released too; A's went out before.
  expectMsg(again.inputs, SPICE_MSGC_INPUTS_KEY_UP, {0x2A | 0x80, 0, 0, 0}, 0);
  expectMsg(again.inputs, SPICE_MSGC_INPUTS_KEY_UP, {0xE0, 0xD2, 0, 0}, 1);
  EXPECT_TRUE(again.inputs.quiet(20));
  // Live again, and nothing is held twice.
  EXPECT_TRUE(spice_key_down(0x30));
  expectMsg(again.inputs, SPICE_MSGC_INPUTS_KEY_DOWN, {0x30, 0, 0, 0}, 2);
  for (const std::atomic<bool>& held : spice.keyHeld)
  {
    EXPECT_EQ(held.load(), &held == &spice.keyHeld[0x30]);
  }
}
