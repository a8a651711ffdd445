#pragma once
// Bodies of the SPICE messages this client reads and sends on the main and
// inputs channels. Wire records: packed, little-endian, field names as the
// SPICE protocol spells them. The link and data headers come from
// <spice/protocol.h>; their layout is checked here too, since the framing
// code writes them byte for byte.

#include <cstddef>
#include <cstdint>

#include <spice/protocol.h>

// --- Received ---

struct __attribute__((packed)) SpiceMsgSetAck
{
  uint32_t generation; // echoed in SPICE_MSGC_ACK_SYNC
  uint32_t window;     // becomes the channel's ackFrequency
};

// The body may be longer than this; the rest is dropped.
struct __attribute__((packed)) SpiceMsgPing
{
  uint32_t id;
  uint64_t timestamp;
};

// The server's mouse modes after a change: SPICE_MOUSE_MODE_* bits it
// offers, and the one in force.
struct __attribute__((packed)) SpiceMsgMainMouseMode
{
  uint16_t supported_modes;
  uint16_t current_mode;
};

// Followed by message_len + 1 bytes of text (the text and its NUL).
struct __attribute__((packed)) SpiceMsgNotify
{
  uint64_t time_stamp;
  uint32_t severity;
  uint32_t visibility;
  uint32_t what;
  uint32_t message_len;
};

struct __attribute__((packed)) SpiceMsgMainInit
{
  uint32_t session_id;
  uint32_t display_channels_hint;
  uint32_t supported_mouse_modes;
  uint32_t current_mouse_mode;
  uint32_t agent_connected;
  uint32_t agent_tokens;
  uint32_t multi_media_time;
  uint32_t ram_hint;
};

// Also the body of SPICE_MSG_INPUTS_KEY_MODIFIERS.
struct __attribute__((packed)) SpiceMsgInputsInit
{
  uint16_t modifiers;
};

// --- Sent ---

struct __attribute__((packed)) SpiceMsgcAckSync
{
  uint32_t generation;
};

struct __attribute__((packed)) SpiceMsgcPong
{
  uint32_t id;
  uint64_t timestamp;
};

// Body of both SPICE_MSGC_INPUTS_KEY_DOWN and SPICE_MSGC_INPUTS_KEY_UP: the
// PS/2 set-1 bytes, first byte in bits 0 to 7.
struct __attribute__((packed)) SpiceMsgcKeyDown
{
  uint32_t code;
};
using SpiceMsgcKeyUp = SpiceMsgcKeyDown;

struct __attribute__((packed)) SpiceMsgcMainMouseModeRequest
{
  uint16_t mouse_mode; // SPICE_MOUSE_MODE_SERVER or SPICE_MOUSE_MODE_CLIENT
};

struct __attribute__((packed)) SpiceMsgcMousePosition
{
  uint32_t x;
  uint32_t y;
  uint16_t button_state;
  uint8_t display_id; // always 0
};

struct __attribute__((packed)) SpiceMsgcMouseMotion
{
  int32_t x;
  int32_t y;
  uint16_t button_state;
};

// Body of both SPICE_MSGC_INPUTS_MOUSE_PRESS and _RELEASE; button_state is
// the mask after this press or release.
struct __attribute__((packed)) SpiceMsgcMousePress
{
  uint8_t button;
  uint16_t button_state;
};
using SpiceMsgcMouseRelease = SpiceMsgcMousePress;

// --- Layout checks ---

static_assert(sizeof(SpiceLinkHeader) == 16);
static_assert(offsetof(SpiceLinkHeader, magic) == 0);
static_assert(offsetof(SpiceLinkHeader, major_version) == 4);
static_assert(offsetof(SpiceLinkHeader, minor_version) == 8);
static_assert(offsetof(SpiceLinkHeader, size) == 12);

static_assert(sizeof(SpiceLinkMess) == 18);
static_assert(offsetof(SpiceLinkMess, connection_id) == 0);
static_assert(offsetof(SpiceLinkMess, channel_type) == 4);
static_assert(offsetof(SpiceLinkMess, channel_id) == 5);
static_assert(offsetof(SpiceLinkMess, num_common_caps) == 6);
static_assert(offsetof(SpiceLinkMess, num_channel_caps) == 10);
static_assert(offsetof(SpiceLinkMess, caps_offset) == 14);

static_assert(sizeof(SpiceLinkReply) == 178);
static_assert(offsetof(SpiceLinkReply, error) == 0);
static_assert(offsetof(SpiceLinkReply, pub_key) == 4);
static_assert(sizeof(SpiceLinkReply::pub_key) == 162);
static_assert(offsetof(SpiceLinkReply, num_common_caps) == 166);
static_assert(offsetof(SpiceLinkReply, num_channel_caps) == 170);
static_assert(offsetof(SpiceLinkReply, caps_offset) == 174);

static_assert(sizeof(SpiceDataHeader) == 18);
static_assert(offsetof(SpiceDataHeader, serial) == 0);
static_assert(offsetof(SpiceDataHeader, type) == 8);
static_assert(offsetof(SpiceDataHeader, size) == 10);
static_assert(offsetof(SpiceDataHeader, sub_list) == 14);

static_assert(sizeof(SpiceMsgSetAck) == 8);
static_assert(offsetof(SpiceMsgSetAck, generation) == 0);
static_assert(offsetof(SpiceMsgSetAck, window) == 4);

static_assert(sizeof(SpiceMsgPing) == 12);
static_assert(offsetof(SpiceMsgPing, id) == 0);
static_assert(offsetof(SpiceMsgPing, timestamp) == 4);

static_assert(sizeof(SpiceMsgNotify) == 24);
static_assert(offsetof(SpiceMsgNotify, time_stamp) == 0);
static_assert(offsetof(SpiceMsgNotify, severity) == 8);
static_assert(offsetof(SpiceMsgNotify, visibility) == 12);
static_assert(offsetof(SpiceMsgNotify, what) == 16);
static_assert(offsetof(SpiceMsgNotify, message_len) == 20);

static_assert(sizeof(SpiceMsgMainInit) == 32);
static_assert(offsetof(SpiceMsgMainInit, session_id) == 0);
static_assert(offsetof(SpiceMsgMainInit, display_channels_hint) == 4);
static_assert(offsetof(SpiceMsgMainInit, supported_mouse_modes) == 8);
static_assert(offsetof(SpiceMsgMainInit, current_mouse_mode) == 12);
static_assert(offsetof(SpiceMsgMainInit, agent_connected) == 16);
static_assert(offsetof(SpiceMsgMainInit, agent_tokens) == 20);
static_assert(offsetof(SpiceMsgMainInit, multi_media_time) == 24);
static_assert(offsetof(SpiceMsgMainInit, ram_hint) == 28);

static_assert(sizeof(SpiceMsgMainMouseMode) == 4);
static_assert(offsetof(SpiceMsgMainMouseMode, current_mode) == 2);

static_assert(sizeof(SpiceMsgInputsInit) == 2);
static_assert(offsetof(SpiceMsgInputsInit, modifiers) == 0);

static_assert(sizeof(SpiceMsgcAckSync) == 4);
static_assert(offsetof(SpiceMsgcAckSync, generation) == 0);

static_assert(sizeof(SpiceMsgcPong) == 12);
static_assert(offsetof(SpiceMsgcPong, id) == 0);
static_assert(offsetof(SpiceMsgcPong, timestamp) == 4);

static_assert(sizeof(SpiceMsgcKeyDown) == 4);
static_assert(offsetof(SpiceMsgcKeyDown, code) == 0);

static_assert(sizeof(SpiceMsgcMainMouseModeRequest) == 2);
static_assert(offsetof(SpiceMsgcMainMouseModeRequest, mouse_mode) == 0);

static_assert(sizeof(SpiceMsgcMousePosition) == 11);
static_assert(offsetof(SpiceMsgcMousePosition, x) == 0);
static_assert(offsetof(SpiceMsgcMousePosition, y) == 4);
static_assert(offsetof(SpiceMsgcMousePosition, button_state) == 8);
static_assert(offsetof(SpiceMsgcMousePosition, display_id) == 10);

static_assert(sizeof(SpiceMsgcMouseMotion) == 10);
static_assert(offsetof(SpiceMsgcMouseMotion, x) == 0);
static_assert(offsetof(SpiceMsgcMouseMotion, y) == 4);
static_assert(offsetof(SpiceMsgcMouseMotion, button_state) == 8);

static_assert(sizeof(SpiceMsgcMousePress) == 3);
static_assert(offsetof(SpiceMsgcMousePress, button) == 0);
static_assert(offsetof(SpiceMsgcMousePress, button_state) == 1);

// Every wire value is little-endian; the records are written as they lie in
// memory.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
