#pragma once
// Minimal SPICE client: the main and inputs channels only, enough to forward
// keyboard and mouse input to the guest.
//
// Threads: spice_connect and the start-up pumping run on the main thread
// before any other thread exists; afterwards only the pump thread calls
// spice_process and spice_disconnect, while the event thread calls the input
// senders. Every message goes out whole under its channel's sendLock, so the
// pump thread's replies and the event thread's input never interleave.

#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <sys/types.h>

#include <spice/protocol.h>

struct SpiceChannel
{
  bool connected;      // socket open; set as soon as TCP stands
  bool initDone;       // the channel's init message has arrived
  uint8_t channelType; // SPICE_CHANNEL_MAIN or SPICE_CHANNEL_INPUTS, fixed
  int socket;
  uint32_t ackFrequency; // window from SPICE_MSG_SET_ACK; 0: no ACKs
  uint32_t ackCount;     // messages counted since the last ACK
  uint32_t serial;       // serial of the next message sent
  // Held for a whole outgoing message and while the socket is closed.
  std::mutex sendLock;
};

struct SpiceKeyboard
{
  uint32_t modifiers; // last announced by the server; pump thread
};

struct SpiceMouse
{
  uint32_t buttonState; // mask of pressed buttons; event thread
};

struct Spice
{
  char password[32]; // NUL-terminated, at most 31 characters
  sockaddr_in addr;
  uint32_t sessionID; // from SPICE_MSG_MAIN_INIT; 0 before and after
  uint32_t channelID; // always 0
  SpiceChannel scMain;
  SpiceChannel scInputs;
  SpiceKeyboard kb;
  SpiceMouse mouse;
};

extern Spice spice;

// --- Session (main thread during start-up, then the pump thread) ---

// Fills the record and links the main channel. False when the link fails
// (logged, "connect main channel failed" last).
bool spice_connect(const char* host, uint16_t port, const char* password);
// One pump step: waits up to one second for data and handles at most one
// message per channel. False means the session has ended.
bool spice_process();
// True when both channels are connected.
bool spice_ready();
// Closes both channels and sets sessionID to 0; safe to repeat.
void spice_disconnect();

// --- Input senders (event thread; spice_mouse_mode also during start-up) ---
// Each returns true when the header and the whole body were written.

bool spice_key_down(uint32_t code);
bool spice_key_up(uint32_t code);
bool spice_mouse_mode(bool server);
bool spice_mouse_motion(int32_t x, int32_t y);
bool spice_mouse_position(uint32_t x, uint32_t y);
bool spice_mouse_press(uint32_t button);
bool spice_mouse_release(uint32_t button);

// --- Link and transport, exposed for the module's tests ---

bool spice_connect_channel(SpiceChannel* channel);
void spice_disconnect_channel(SpiceChannel* channel);
ssize_t spice_write(const SpiceChannel* channel, const void* buffer, ssize_t size);
bool spice_read(const SpiceChannel* channel, void* buffer, ssize_t size);
bool spice_discard(const SpiceChannel* channel, ssize_t size);
bool spice_write_msg(SpiceChannel* channel, uint32_t type, const void* buffer, ssize_t size);

// --- Message handling, exposed for the module's tests ---

bool spice_on_main_channel_read();
bool spice_on_inputs_channel_read();
bool spice_on_common_read(SpiceChannel* channel, SpiceDataHeader* header, bool* handled);
bool spice_process_ack(SpiceChannel* channel);
