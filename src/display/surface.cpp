// The window surface's drawing path: frames go into SDL's window framebuffer
// on the CPU, and, where the X server maps the shared region itself, from
// the region straight to the window.
// Sections: the path's record and the region's MIT-SHM attachment; opening
// and closing the path; the frame's buffer (clear, create, destroy, YUV);
// the put from the region and the picture kept in a pixmap; the overlay's
// text; the present, scaled or exact; the draw (where a frame goes, its
// fill, its showing); the picture shown again; the path's table.

#include "display/surface.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SDL2/SDL.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include "log.h"
#include "display/convert.h"
#include "display/copy.h"
#include "display/overlay.h"
#include "main/state.h"
#include "display/view.h"
#include "display/xwatch.h"

namespace
{

constexpr uint32_t MAX_FRAME_SIDE = 16384;

// The shared region as the X server holds it.
struct Attachment
{
  // The region this record is about; compared with state's on every frame.
  const ZORBINHeader* shm;
  int fd;
  size_t size;
  // The object behind `fd`: a region attached anew may come back at the
  // same address under the same descriptor number.
  dev_t dev;
  ino_t ino;
  bool attached; // the X server holds `seg`
  xcb_shm_seg_t seg;
};

// The picture's memory as the X server holds it.
struct SharedPicture
{
  uint8_t* pixels; // null when the picture is not shared
  size_t bytes;
  xcb_shm_seg_t seg;
  bool putPending; // putRead is a round trip sent after the last put
  xcb_get_input_focus_cookie_t putRead;
};

struct SurfacePath
{
  SDL_Window* window;
  // The window surface last taken; SDL makes it anew when the window's size
  // changes, and keeps the old one's pixels until it is taken again.
  SDL_Surface* current;
  // The X11 side, for the uncopied put; conn is null off X11.
  Display* display;
  xcb_connection_t* conn;
  xcb_window_t xwindow;
  xcb_gcontext_t gc;
  uint8_t depth;
  // The window's visual is the frame's ARGB8888 (bytes B, G, R, x) and the
  // server takes descriptors (MIT-SHM 1.2); else why not, for the log.
  bool canPut;
  char cannotPut[128];
  Attachment region;
  // What the X server put from the region last, held in a pixmap of the
  // frame's size: the region may hold the guest's next frame by the time
  // the picture is needed again (a resize), and the window forgets its
  // contents when it changes size.
  xcb_pixmap_t pixmap;
  uint32_t pixmapW;
  uint32_t pixmapH;
  uint64_t zeroCopyFrames;
  // The picture's pixels, where the X server maps them too (the picture
  // surface is made over them): frames that are copied or converted go
  // there and are put on the window from there after the acknowledgement,
  // so the conversion is all the acknowledgement waits for. Until the put
  // has been read (`putRead`, a round trip sent after it), nothing writes
  // into the picture.
  SharedPicture shared;
  // The window shows the shared picture whole, as last put: nothing else
  // has been drawn on it since.
  bool sharedOnWindow;
};

SurfacePath surface = {};

bool isXrgb(const SDL_PixelFormat* f)
{
  return f->BytesPerPixel == 4 && f->Rmask == 0xFF0000 && f->Gmask == 0xFF00 && f->Bmask == 0xFF;
}

void freePixmap()
{
  if (surface.pixmap != 0 && surface.conn != nullptr)
  {
    xcb_free_pixmap(surface.conn, surface.pixmap);
  }
  surface.pixmap = 0;
  surface.pixmapW = 0;
  surface.pixmapH = 0;
}

void detachRegion()
{
  if (surface.region.attached && surface.conn != nullptr)
  {
    xcb_shm_detach(surface.conn, surface.region.seg);
    xcb_flush(surface.conn);
  }
  surface.region = Attachment{nullptr, -1, 0, 0, 0, false, 0};
}

// Waits until the X server has read the last put from the shared picture;
// its round trip has mostly come back by the time the next frame is there.
void settlePicture()
{
  if (surface.shared.putPending)
  {
    free(xcb_get_input_focus_reply(surface.conn, surface.shared.putRead, nullptr));
    surface.shared.putPending = false;
  }
}

void freeSharedPicture()
{
  SharedPicture& p = surface.shared;
  if (p.pixels == nullptr)
  {
    return;
  }
  settlePicture();
  xcb_shm_detach(surface.conn, p.seg);
  xcb_flush(surface.conn);
  munmap(p.pixels, p.bytes);
  p = SharedPicture{};
}

// Hands `fd` to the X server as a read-only segment; the request takes the
// descriptor and closes it, whatever its answer. False with the X error's
// code when the server refused it.
bool attachToServer(int fd, xcb_shm_seg_t* seg, uint8_t* errorCode)
{
  *seg = xcb_generate_id(surface.conn);
  xcb_generic_error_t* error =
      xcb_request_check(surface.conn, xcb_shm_attach_fd_checked(surface.conn, *seg, fd, 1));
  if (error == nullptr)
  {
    return true;
  }
  *errorCode = error->error_code;
  free(error);
  return false;
}

// Pixels for a picture of `bytes` that the X server maps too (read-only);
// null where it cannot, and the picture is then the process's own.
uint8_t* makeSharedPicture(size_t bytes)
{
  freeSharedPicture();
  if (!surface.canPut || bytes == 0)
  {
    return nullptr;
  }
  const int fd = memfd_create("zorbin-picture", MFD_CLOEXEC);
  if (fd < 0)
  {
    return nullptr;
  }
  void* m = ftruncate(fd, static_cast<off_t>(bytes)) == 0
                ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                : MAP_FAILED;
  if (m == MAP_FAILED)
  {
    close(fd);
    return nullptr;
  }
  xcb_shm_seg_t seg;
  uint8_t errorCode;
  if (!attachToServer(fd, &seg, &errorCode))
  {
    munmap(m, bytes);
    return nullptr;
  }
  surface.shared = SharedPicture{static_cast<uint8_t*>(m), bytes, seg, false, {}};
  return surface.shared.pixels;
}

bool isShared(const DrawTexture& tex)
{
  return tex.pixels != nullptr && tex.pixels == surface.shared.pixels;
}

// Rows [first, end) of the shared picture onto the window, 1:1; read by the
// X server after the acknowledgement.
void putShared(const DrawTexture& tex, DrawBand band)
{
  if (band.first >= band.end)
  {
    return;
  }
  xcb_shm_put_image(surface.conn, surface.xwindow, surface.gc, static_cast<uint16_t>(tex.pitch / 4),
                    static_cast<uint16_t>(tex.height), 0, static_cast<uint16_t>(band.first),
                    static_cast<uint16_t>(tex.width), static_cast<uint16_t>(band.end - band.first),
                    0, static_cast<int16_t>(band.first), surface.depth, XCB_IMAGE_FORMAT_Z_PIXMAP,
                    0, surface.shared.seg, 0);
  surface.shared.putRead = xcb_get_input_focus(surface.conn);
  surface.shared.putPending = true;
  if (band.first == 0 && band.end == tex.height)
  {
    surface.sharedOnWindow = true;
  }
  xcb_flush(surface.conn);
}

// Attaches state's region to the X server once per region; a region that
// goes detaches first. One line when it cannot be attached.
bool followRegion()
{
  Attachment& a = surface.region;
  struct stat st
  {
  };
  if (state.shmFd < 0 || fstat(state.shmFd, &st) != 0)
  {
    st = {};
  }
  if (a.shm == state.shm && a.fd == state.shmFd && a.size == state.shmSize && a.dev == st.st_dev &&
      a.ino == st.st_ino)
  {
    return a.attached;
  }
  detachRegion();
  a.shm = state.shm;
  a.fd = state.shmFd;
  a.size = state.shmSize;
  a.dev = st.st_dev;
  a.ino = st.st_ino;
  if (state.shm == nullptr)
  {
    return false;
  }
  char why[160];
  if (!surface.canPut)
  {
    snprintf(why, sizeof(why), "%s", surface.cannotPut);
  }
  else if (state.shmFd < 0)
  {
    snprintf(why, sizeof(why), "the viewer holds no descriptor of the shared region");
  }
  else
  {
    // The request hands its descriptor over and closes it.
    const int fd = fcntl(state.shmFd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0)
    {
      snprintf(why, sizeof(why), "no descriptor to pass: %s", strerror(errno));
    }
    else
    {
      xcb_shm_seg_t seg;
      uint8_t errorCode;
      if (attachToServer(fd, &seg, &errorCode))
      {
        a.attached = true;
        a.seg = seg;
        return true;
      }
      snprintf(why, sizeof(why), "the X server cannot map the shared region (X error %u)",
               errorCode);
    }
  }
  LOG_INFO("frames are copied into the window: %s", why);
  return false;
}

// Learns whether frames can go from the region to the window uncopied.
void openX11(SDL_Window* window)
{
  surface.conn = nullptr;
  surface.canPut = false;
  snprintf(surface.cannotPut, sizeof(surface.cannotPut), "the window is not on X11");
  const WindowSystem ws = xwatchWindowSystem(window);
  if (ws.display == nullptr)
  {
    return;
  }
  surface.display = ws.display;
  surface.conn = XGetXCBConnection(surface.display);
  surface.xwindow = static_cast<xcb_window_t>(ws.window);
  XWindowAttributes attrs;
  if (surface.conn == nullptr || XGetWindowAttributes(surface.display, ws.window, &attrs) == 0)
  {
    surface.conn = nullptr;
    return;
  }
  surface.depth = static_cast<uint8_t>(attrs.depth);
  surface.gc = xcb_generate_id(surface.conn);
  // Copies from the pixmap never miss a pixel: no NoExpose event for each.
  const uint32_t noExposures = 0;
  xcb_create_gc(surface.conn, surface.gc, surface.xwindow, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);

  // A request of an extension the server lacks closes XCB's connection,
  // which is Xlib's and SDL's too: the extension is asked about first.
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(surface.conn, &xcb_shm_id);
  xcb_shm_query_version_reply_t* v =
      ext == nullptr || ext->present == 0
          ? nullptr
          : xcb_shm_query_version_reply(surface.conn, xcb_shm_query_version(surface.conn), nullptr);
  const Visual* visual = attrs.visual;
  if (v == nullptr)
  {
    snprintf(surface.cannotPut, sizeof(surface.cannotPut), "the X server has no MIT-SHM");
  }
  else if (v->major_version < 1 || (v->major_version == 1 && v->minor_version < 2))
  {
    snprintf(surface.cannotPut, sizeof(surface.cannotPut),
             "the X server's MIT-SHM %u.%u takes no descriptors", v->major_version,
             v->minor_version);
  }
  else if (attrs.depth != 24 || visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 ||
           visual->blue_mask != 0xFF || ImageByteOrder(surface.display) != LSBFirst)
  {
    snprintf(surface.cannotPut, sizeof(surface.cannotPut),
             "the window's visual (depth %d) is not the frames' ARGB8888", attrs.depth);
  }
  else
  {
    surface.canPut = true;
  }
  free(v);
}

bool surfaceOpen(SDL_Window* window, uint32_t* maxWidth, uint32_t* maxHeight)
{
  // Without it SDL puts the surface through an OpenGL texture of its own,
  // which is what this path is here to skip.
  SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  SDL_Surface* s = SDL_GetWindowSurface(window);
  if (s == nullptr)
  {
    LOG_ERROR("failed to take the window surface: %s", SDL_GetError());
    return false;
  }
  if (!isXrgb(s->format))
  {
    LOG_ERROR("the window surface is %s, not 32-bit RGB",
              SDL_GetPixelFormatName(s->format->format));
    return false;
  }
  surface.window = window;
  surface.current = s;
  surface.region = Attachment{nullptr, -1, 0, 0, 0, false, 0};
  surface.zeroCopyFrames = 0;
  openX11(window);
  *maxWidth = MAX_FRAME_SIDE;
  *maxHeight = MAX_FRAME_SIDE;
  return true;
}

void surfaceClose()
{
  freeSharedPicture();
  freePixmap();
  detachRegion();
  if (surface.conn != nullptr)
  {
    xcb_free_gc(surface.conn, surface.gc);
    xcb_flush(surface.conn);
  }
  surface = SurfacePath{};
  surface.region.fd = -1;
}

void surfaceOutputSize(int* width, int* height)
{
  SDL_GetWindowSizeInPixels(surface.window, width, height);
}

// Copies `rows` rows of 4-byte pixels on the copy workers.
void copyRows(uint8_t* dst, size_t dstPitch, const uint8_t* src, size_t srcPitch, size_t width,
              size_t rows)
{
  copyConvertRows(convFunc_COPY32, dst, dstPitch, src, srcPitch, width, rows);
}

bool frameSized(const SDL_Surface* s, const DrawTexture& tex)
{
  return s != nullptr && static_cast<uint32_t>(s->w) == tex.width &&
         static_cast<uint32_t>(s->h) == tex.height && s->pitch == tex.picture->pitch;
}

// The window surface of the window's current size. When the size changed
// and the old surface held the picture, the picture is taken out of it
// first: SDL frees the old one only when the new one is taken.
SDL_Surface* acquire(DrawTexture* tex)
{
  // Whether the region reaches the window uncopied is told at the first
  // call, the set-up's black window.
  followRegion();
  settlePicture();
  int w = 0;
  int h = 0;
  SDL_GetWindowSizeInPixels(surface.window, &w, &h);
  if (surface.current != nullptr && (surface.current->w != w || surface.current->h != h) &&
      tex != nullptr && tex->picture != nullptr && tex->where == PICTURE_IN_WINDOW &&
      frameSized(surface.current, *tex))
  {
    copyRows(tex->pixels, tex->pitch, static_cast<uint8_t*>(surface.current->pixels),
             static_cast<size_t>(surface.current->pitch), tex->width, tex->height);
    tex->where = PICTURE_IN_PICTURE;
  }
  surface.current = SDL_GetWindowSurface(surface.window);
  return surface.current;
}

void surfaceClear()
{
  SDL_Surface* s = acquire(nullptr);
  surface.sharedOnWindow = false;
  if (s != nullptr)
  {
    SDL_FillRect(s, nullptr, 0);
    SDL_UpdateWindowSurface(surface.window);
  }
}

bool surfaceCreate(DrawTexture* tex, FrameType type, FrameComp comp, uint32_t, uint32_t width,
                   uint32_t height)
{
  *tex = DrawTexture{};
  SDL_Surface* s = acquire(nullptr);
  if (s == nullptr || width > MAX_FRAME_SIDE || height > MAX_FRAME_SIDE)
  {
    LOG_ERROR("failed to create texture: no window surface for %ux%u: %s", width, height,
              SDL_GetError());
    return false;
  }
  // New surfaces start zeroed, as the OpenGL path's texture buffers do: the
  // pixels a first BLACK_RLE frame skips show black on both.
  // memfd's pages start zeroed as well.
  const size_t pitch = static_cast<size_t>(width) * 4;
  uint8_t* shared = makeSharedPicture(pitch * height);
  SDL_Surface* picture =
      shared != nullptr
          ? SDL_CreateRGBSurfaceWithFormatFrom(shared, static_cast<int>(width),
                                               static_cast<int>(height), 32,
                                               static_cast<int>(pitch), s->format->format)
          : SDL_CreateRGBSurfaceWithFormat(0, static_cast<int>(width), static_cast<int>(height), 32,
                                           s->format->format);
  if (picture == nullptr)
  {
    LOG_ERROR("failed to create texture: %s", SDL_GetError());
    freeSharedPicture();
    return false;
  }
  ConvFunc conv = nullptr;
  size_t stagingBytes = 0;
  switch (type)
  {
  case FRAME_TYPE_RGB:
    conv = convFunc_RGB24;
    stagingBytes = comp == FRAME_COMP_BLACK_RLE ? static_cast<size_t>(width) * 3 * height : 0;
    break;
  case FRAME_TYPE_XOR:
    conv = convFunc_XOR_RGB24;
    stagingBytes = comp == FRAME_COMP_BLACK_RLE ? static_cast<size_t>(width) * 3 * height : 0;
    break;
  case FRAME_TYPE_ARGB10:
    conv = convFunc_ARGB2101010;
    break;
  default:
    break;
  }
  uint8_t* staging = nullptr;
  if (stagingBytes != 0)
  {
    staging = static_cast<uint8_t*>(calloc(1, stagingBytes));
    if (staging == nullptr)
    {
      LOG_ERROR("failed to allocate %zu bytes for frames of type %u", stagingBytes, type);
      SDL_FreeSurface(picture);
      freeSharedPicture();
      return false;
    }
  }
  tex->picture = picture;
  tex->pixels = static_cast<uint8_t*>(picture->pixels);
  tex->pitch = static_cast<size_t>(picture->pitch);
  tex->width = width;
  tex->height = height;
  tex->type = type;
  tex->comp = comp;
  tex->conv = conv;
  tex->staging = staging;
  tex->stagingPitch = type == FRAME_TYPE_RGB || type == FRAME_TYPE_XOR ? width * 3 : 0;
  tex->where = PICTURE_IN_PICTURE;
  return true;
}

void surfaceDestroy(DrawTexture* tex)
{
  if (tex->picture != nullptr)
  {
    SDL_FreeSurface(tex->picture);
  }
  if (isShared(*tex))
  {
    freeSharedPicture();
  }
  free(tex->staging);
  *tex = DrawTexture{};
}

void surfaceFit(const DrawTexture&) {}

// YUV420P into `dst` with SDL's own conversion (the OpenGL path's shader
// follows the same rules, BT.601 up to 576 rows and BT.709 above), in bands
// of YUV_BAND_ROWS rows that the copy workers share. SDL converts from one
// buffer holding Y, then U, then V, so each band's rows are gathered into a
// buffer of the worker's own first; the conversion is a frame's largest
// cost after the copy, and one thread of it is slower than the put.
constexpr size_t YUV_BAND_ROWS = 16;

// The frame being converted; set by the render thread before the workers
// are handed the bands, and only read by them.
struct YuvFrame
{
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  size_t yPitch;
  size_t cPitch;
  size_t width;
  size_t height;
  size_t dstPitch;
  uint32_t dstFormat;
};
YuvFrame yuvFrame;

// One band: `src` is its first Y row, `dst` its first row of pixels.
void convFunc_YUV_BAND(uint8_t* dst, const uint8_t* src, size_t)
{
  const YuvFrame& f = yuvFrame;
  const size_t first = static_cast<size_t>(src - f.y) / f.yPitch;
  const size_t rows = std::min(YUV_BAND_ROWS, f.height - first);
  const size_t cw = (f.width + 1) / 2;
  const size_t cRows = (rows + 1) / 2;
  thread_local std::vector<uint8_t> band;
  band.resize(YUV_BAND_ROWS * f.width + 2 * (YUV_BAND_ROWS / 2) * cw);
  uint8_t* out = band.data();
  for (size_t r = 0; r < rows; ++r, out += f.width)
  {
    memcpy(out, f.y + (first + r) * f.yPitch, f.width);
  }
  for (const uint8_t* plane : {f.u, f.v})
  {
    for (size_t r = 0; r < cRows; ++r, out += cw)
    {
      memcpy(out, plane + (first / 2 + r) * f.cPitch, cw);
    }
  }
  SDL_ConvertPixels(static_cast<int>(f.width), static_cast<int>(rows), SDL_PIXELFORMAT_IYUV,
                    band.data(), static_cast<int>(f.width), f.dstFormat, dst,
                    static_cast<int>(f.dstPitch));
}

void drawYuv(const ZORBINHeader& frame, const uint8_t* src, uint8_t* dst, size_t dstPitch,
             uint32_t dstFormat)
{
  const size_t w = frame.width;
  const size_t h = frame.height;
  const size_t p = w * h;
  yuvFrame = YuvFrame{src, src + p, src + p + p / 4, frame.stride, frame.stride / 2,
                      w,   h,       dstPitch,        dstFormat};
  // Each band alone is a few rows: SDL would take BT.601 for every one.
  const SDL_YUV_CONVERSION_MODE mode = SDL_GetYUVConversionMode();
  SDL_SetYUVConversionMode(
      SDL_GetYUVConversionModeForResolution(static_cast<int>(w), static_cast<int>(h)));
  copyConvertRows(convFunc_YUV_BAND, dst, dstPitch * YUV_BAND_ROWS, src,
                  frame.stride * YUV_BAND_ROWS, w * YUV_BAND_ROWS,
                  (h + YUV_BAND_ROWS - 1) / YUV_BAND_ROWS);
  SDL_SetYUVConversionMode(mode);
}

// The uncopied put: the X server reads the frame from the region into the
// pixmap and is done with it when the round trip returns, so the
// acknowledgement that follows cannot let the guest overwrite what is read.
// The window is filled from the pixmap after that, while the guest writes
// its next frame: the server copies twice, but the acknowledgement waits
// for one copy only. Nothing shown is ever read from the region after the
// acknowledgement, so a re-show (a resize, an expose) takes the pixmap, and
// what the window shows does not depend on its being visible when the
// frame came. The server runs this connection's requests in order, so the
// next frame's put waits for this copy to the window.
void putFromRegion(const ZORBINHeader& frame)
{
  const uint16_t w = static_cast<uint16_t>(frame.width);
  const uint16_t h = static_cast<uint16_t>(frame.height);
  if (surface.pixmap == 0 || surface.pixmapW != frame.width || surface.pixmapH != frame.height)
  {
    freePixmap();
    surface.pixmap = xcb_generate_id(surface.conn);
    xcb_create_pixmap(surface.conn, surface.depth, surface.pixmap, surface.xwindow, w, h);
    surface.pixmapW = frame.width;
    surface.pixmapH = frame.height;
  }
  xcb_shm_put_image(surface.conn, surface.pixmap, surface.gc, static_cast<uint16_t>(frame.stride),
                    h, 0, 0, w, h, 0, 0, surface.depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0,
                    surface.region.seg, ZORBIN_HEADER_SIZE);
  free(xcb_get_input_focus_reply(surface.conn, xcb_get_input_focus(surface.conn), nullptr));
  xcb_copy_area(surface.conn, surface.pixmap, surface.xwindow, surface.gc, 0, 0, 0, 0, w, h);
  xcb_flush(surface.conn);
  surface.sharedOnWindow = false;
}

// The last frame put from the region, back from the X server's pixmap into
// the picture. False when there is none to read.
bool pictureFromPixmap(DrawTexture* tex)
{
  if (surface.pixmap == 0 || surface.pixmapW != tex->width || surface.pixmapH != tex->height)
  {
    return false;
  }
  xcb_get_image_reply_t* r = xcb_get_image_reply(
      surface.conn,
      xcb_get_image(surface.conn, XCB_IMAGE_FORMAT_Z_PIXMAP, surface.pixmap, 0, 0,
                    static_cast<uint16_t>(tex->width), static_cast<uint16_t>(tex->height), ~0u),
      nullptr);
  const size_t rowBytes = static_cast<size_t>(tex->width) * 4;
  const bool whole =
      r != nullptr && static_cast<size_t>(xcb_get_image_data_length(r)) >= rowBytes * tex->height;
  if (whole)
  {
    copyRows(tex->pixels, tex->pitch, xcb_get_image_data(r), rowBytes, tex->width, tex->height);
  }
  free(r);
  return whole;
}

// The window's text, blended into the window surface's pixels.
void putText(OverlayPiece, SDL_Surface* text, uint64_t, const SDL_Rect& at)
{
  SDL_Rect dst = at;
  SDL_SetSurfaceBlendMode(text, SDL_BLENDMODE_BLEND);
  SDL_BlitSurface(text, nullptr, surface.current, &dst);
}

// True while the window shows text over the picture. The text goes into the
// window's own pixels, so the picture is then kept apart from them: a
// BLACK_RLE or XOR frame must never build on the text.
bool textShown()
{
  char status[2];
  overlayStatus(status, sizeof(status));
  return status[0] != 0 || overlayStatsShown();
}

void drawText(SDL_Surface* s)
{
  overlayDraw(s->w, s->h, putText);
}

bool viewIsExact(const SDL_Surface* s, const DrawTexture& tex)
{
  const ViewRect v = viewRect();
  return frameSized(s, tex) && v.x == 0 && v.y == 0 && v.w == static_cast<int>(tex.width) &&
         v.h == static_cast<int>(tex.height);
}

// The scaled view: the picture stretched (bilinear) into the view, the bars
// black. `band` is in picture rows; the window is updated in the rows of
// the view it reaches, widened by one for the filter's neighbours.
void presentScaled(const DrawTexture& tex, SDL_Surface* s, DrawBand band)
{
  const ViewRect v = viewRect();
  if (v.w <= 0 || v.h <= 0)
  {
    SDL_FillRect(s, nullptr, 0);
    SDL_UpdateWindowSurface(surface.window);
    return;
  }
  const SDL_Rect bars[] = {
      {0, 0, s->w, v.y},
      {0, v.y + v.h, s->w, s->h - v.y - v.h},
      {0, v.y, v.x, v.h},
      {v.x + v.w, v.y, s->w - v.x - v.w, v.h},
  };
  for (const SDL_Rect& r : bars)
  {
    if (r.w > 0 && r.h > 0)
    {
      SDL_FillRect(s, &r, 0);
    }
  }
  SDL_Rect dst{v.x, v.y, v.w, v.h};
  SDL_SoftStretchLinear(tex.picture, nullptr, s, &dst);
  if (textShown())
  {
    drawText(s);
    band = DrawBand{0, tex.height};
  }
  if (band.first == 0 && band.end == tex.height)
  {
    SDL_UpdateWindowSurface(surface.window);
    return;
  }
  if (band.first >= band.end)
  {
    return;
  }
  const uint64_t vh = static_cast<uint64_t>(v.h);
  const int64_t y0 = static_cast<int64_t>(band.first * vh / tex.height) - 1;
  const int64_t y1 = static_cast<int64_t>((band.end * vh + tex.height - 1) / tex.height) + 1;
  const int top = static_cast<int>(std::max<int64_t>(y0, 0));
  const int bottom = static_cast<int>(std::min<int64_t>(y1, v.h));
  const SDL_Rect rows{v.x, v.y + top, v.w, bottom - top};
  SDL_UpdateWindowSurfaceRects(surface.window, &rows, 1);
}

void presentExact(const DrawTexture& tex, DrawBand band)
{
  if (band.first == 0 && band.end == tex.height)
  {
    SDL_UpdateWindowSurface(surface.window);
  }
  else if (band.first < band.end)
  {
    const SDL_Rect rows{0, static_cast<int>(band.first), static_cast<int>(tex.width),
                        static_cast<int>(band.end - band.first)};
    SDL_UpdateWindowSurfaceRects(surface.window, &rows, 1);
  }
}

// How a copied frame reaches the window, chosen once per frame.
enum SurfaceRoute
{
  // Into the picture the X server maps too, put on the window from it.
  ROUTE_SHARED,
  // Into the window's own pixels, which show it 1:1.
  ROUTE_WINDOW,
  // Into the picture, copied 1:1 under the text.
  ROUTE_UNDER_TEXT,
  // Into the picture, scaled into the window.
  ROUTE_SCALED,
};

// Where this frame goes: the picture when the X server maps it too (and
// puts it on the window from there), else the window's own pixels when
// it shows the frame 1:1, else the picture. The picture moves with it.
// Sets `into` to the pixels to write; true when the window must be shown
// whole: what it shows is whole only after a first whole present of this
// picture in this place.
bool placeFrame(SurfaceRoute route, DrawTexture* tex, SDL_Surface* s, DrawTexture* into)
{
  *into = *tex;
  bool whole = !tex->drawn;
  if (route != ROUTE_SHARED)
  {
    surface.sharedOnWindow = false;
  }
  switch (route)
  {
  case ROUTE_SHARED:
    // Frames put from the region are plain ARGB, and so is this one, which
    // rewrites every pixel. The window shows the picture unless something
    // else was drawn on it since the last whole put.
    whole = whole || tex->where == PICTURE_IN_REGION || !surface.sharedOnWindow;
    tex->where = PICTURE_IN_PICTURE;
    break;
  case ROUTE_WINDOW:
    if (tex->where == PICTURE_IN_PICTURE)
    {
      copyRows(static_cast<uint8_t*>(s->pixels), static_cast<size_t>(s->pitch), tex->pixels,
               tex->pitch, tex->width, tex->height);
      whole = true;
    }
    into->pixels = static_cast<uint8_t*>(s->pixels);
    into->pitch = static_cast<size_t>(s->pitch);
    tex->where = PICTURE_IN_WINDOW;
    break;
  case ROUTE_UNDER_TEXT:
  case ROUTE_SCALED:
    if (tex->where == PICTURE_IN_WINDOW && frameSized(s, *tex))
    {
      copyRows(tex->pixels, tex->pitch, static_cast<uint8_t*>(s->pixels),
               static_cast<size_t>(s->pitch), tex->width, tex->height);
    }
    tex->where = PICTURE_IN_PICTURE;
    break;
  }
  return whole;
}

// Writes the frame into `into`; returns the rows it changed, and sets
// *whole when the frame makes the whole picture new.
DrawBand fillFrame(CompFunc compFunc, const DrawTexture& tex, const DrawTexture& into,
                   const ZORBINHeader& frame, const uint8_t* src, size_t srcLen,
                   Uint32 windowFormat, bool* whole)
{
  if (tex.type == FRAME_TYPE_YUV420P)
  {
    drawYuv(frame, src, into.pixels, into.pitch, windowFormat);
    return DrawBand{0, frame.height};
  }
  const bool firstXor = tex.type == FRAME_TYPE_XOR && frame.frames == 1;
  if (firstXor)
  {
    for (uint32_t y = 0; y < tex.height; ++y)
    {
      memset(into.pixels + y * into.pitch, 0, static_cast<size_t>(tex.width) * 4);
    }
    *whole = true;
  }
  const DrawBand band = frameFill(compFunc, into, frame, src, srcLen);
  if (tex.type == FRAME_TYPE_XOR && tex.staging != nullptr && band.first < band.end)
  {
    // The pixels the next stream skips must be zero, which XOR keeps.
    memset(tex.staging + band.first * tex.stagingPitch, 0,
           (band.end - band.first) * tex.stagingPitch);
  }
  return band;
}

// Shows the rows of `band` the way `route` put them.
void showFrame(SurfaceRoute route, const DrawTexture& tex, SDL_Surface* s, DrawBand band)
{
  switch (route)
  {
  case ROUTE_SHARED:
    putShared(tex, band);
    break;
  case ROUTE_WINDOW:
    presentExact(tex, band);
    break;
  case ROUTE_UNDER_TEXT:
    copyRows(static_cast<uint8_t*>(s->pixels), static_cast<size_t>(s->pitch), tex.pixels, tex.pitch,
             tex.width, tex.height);
    drawText(s);
    SDL_UpdateWindowSurface(surface.window);
    break;
  case ROUTE_SCALED:
    presentScaled(tex, s, band);
    break;
  }
}

void surfaceDraw(CompFunc compFunc, DrawTexture* tex, const ZORBINHeader& frame, const uint8_t* src,
                 size_t srcLen)
{
  const bool attached = followRegion();
  SDL_Surface* s = acquire(tex);
  if (s == nullptr)
  {
    return;
  }
  const bool text = textShown();
  const bool exact = viewIsExact(s, *tex);
  if (exact && !text && attached && tex->type == FRAME_TYPE_ARGB && tex->comp == FRAME_COMP_NONE &&
      frame.stride % 4 == 0)
  {
    putFromRegion(frame);
    tex->where = PICTURE_IN_REGION;
    ++surface.zeroCopyFrames;
    return;
  }

  SurfaceRoute route = ROUTE_SCALED;
  if (exact && !text)
  {
    route = isShared(*tex) ? ROUTE_SHARED : ROUTE_WINDOW;
  }
  else if (exact)
  {
    route = ROUTE_UNDER_TEXT;
  }
  DrawTexture into;
  bool whole = placeFrame(route, tex, s, &into);
  DrawBand band = fillFrame(compFunc, *tex, into, frame, src, srcLen, s->format->format, &whole);
  if (whole)
  {
    band = DrawBand{0, tex->height};
  }
  showFrame(route, *tex, s, band);
}

void surfaceShowAgain(DrawTexture* tex)
{
  SDL_Surface* s = acquire(tex);
  if (s == nullptr)
  {
    return;
  }
  surface.sharedOnWindow = false;
  const bool text = textShown();
  if (!tex->drawn || tex->picture == nullptr)
  {
    SDL_FillRect(s, nullptr, 0);
    drawText(s);
    SDL_UpdateWindowSurface(surface.window);
    return;
  }
  // What the X server was given from the region is in its pixmap; the
  // region itself may hold the guest's next frame by now.
  const bool exact = viewIsExact(s, *tex);
  if (tex->where == PICTURE_IN_REGION)
  {
    if (exact && !text && surface.pixmap != 0)
    {
      xcb_copy_area(surface.conn, surface.pixmap, surface.xwindow, surface.gc, 0, 0, 0, 0,
                    static_cast<uint16_t>(tex->width), static_cast<uint16_t>(tex->height));
      xcb_flush(surface.conn);
      return;
    }
    if (!pictureFromPixmap(tex))
    {
      memset(tex->pixels, 0, tex->pitch * tex->height);
    }
    tex->where = PICTURE_IN_PICTURE;
  }
  if (tex->where == PICTURE_IN_WINDOW && text)
  {
    copyRows(tex->pixels, tex->pitch, static_cast<uint8_t*>(s->pixels),
             static_cast<size_t>(s->pitch), tex->width, tex->height);
    tex->where = PICTURE_IN_PICTURE;
  }
  if (!exact)
  {
    presentScaled(*tex, s, DrawBand{0, tex->height});
    return;
  }
  if (!text && isShared(*tex) && tex->where == PICTURE_IN_PICTURE)
  {
    putShared(*tex, DrawBand{0, tex->height});
    return;
  }
  if (tex->where == PICTURE_IN_PICTURE)
  {
    copyRows(static_cast<uint8_t*>(s->pixels), static_cast<size_t>(s->pitch), tex->pixels,
             tex->pitch, tex->width, tex->height);
    tex->where = text ? PICTURE_IN_PICTURE : PICTURE_IN_WINDOW;
  }
  drawText(s);
  SDL_UpdateWindowSurface(surface.window);
}

} // namespace

const DrawPath DRAW_PATH_SURFACE = {
    .name = "the window surface",
    .open = surfaceOpen,
    .close = surfaceClose,
    .outputSize = surfaceOutputSize,
    .clear = surfaceClear,
    .create = surfaceCreate,
    .destroy = surfaceDestroy,
    .fit = surfaceFit,
    .draw = surfaceDraw,
    .showAgain = surfaceShowAgain,
};

bool surfaceRegionAttached()
{
  return surface.region.attached;
}

uint64_t surfaceZeroCopyFrames()
{
  return surface.zeroCopyFrames;
}
