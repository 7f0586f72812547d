// The clipboard as the X selection CLIPBOARD. One thread of its own, on a connection of
// its own, owns the selection and answers other programs' requests (so they are served
// while the caller sleeps) and also makes our reads, one at a time.
#include "platform/linux/xlib.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/clipboard.hpp"
#include "platform/linux/display_thread.hpp"
#include "platform/linux/latin1.hpp"

namespace halvoro::platform {
namespace {

using namespace std::chrono_literals;

// How long an incremental transfer to another program waits for it to ask for the next chunk.
constexpr auto transfer_wait = 5s;
// The caller's own bound beyond the read's, should the thread ever fail to finish a read.
constexpr auto read_wait_limit = 30s;

struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;
  bool too_large = false;  // left unread: it would pass the read's size limit
};

class ClipboardThread final : public x11::DisplayThread {
 public:
  ~ClipboardThread() override { stop(); }

  Result<std::string> read(const ClipboardReadLimits& limits) {
    auto promise = std::make_shared<std::promise<Result<std::string>>>();
    std::future<Result<std::string>> result = promise->get_future();
    post([this, promise, limits] {
      Read& read = reads_.emplace_back();
      read.promise = promise;
      read.limits = limits;
      if (reads_.size() == 1) begin_read();
    });
    if (result.wait_for(limits.time + read_wait_limit) != std::future_status::ready)
      return fail("the clipboard did not answer");
    return result.get();
  }

  Status write(std::string_view text) {
    auto data = std::make_shared<const std::string>(text);
    return call([this, data]() -> Status {
      Display* dpy = display();
      text_ = data;
      XSetSelectionOwner(dpy, atoms_.clipboard, window_, server_time());
      if (XGetSelectionOwner(dpy, atoms_.clipboard) != window_) {
        text_.reset();
        return fail("cannot take ownership of the clipboard");
      }
      return {};
    });
  }

 protected:
  Status on_start() override {
    Display* dpy = display();
    const char* names[] = {"CLIPBOARD", "TARGETS", "UTF8_STRING",       "text/plain;charset=utf-8",
                           "TEXT",      "INCR",    "HALVORO_CLIPBOARD", "HALVORO_TIMESTAMP"};
    Atom atoms[std::size(names)];
    if (!XInternAtoms(dpy, const_cast<char**>(names), std::size(names), False, atoms))
      return fail("cannot set up the clipboard's atoms");
    atoms_ = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5], atoms[6], atoms[7]};
    window_ = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, window_, PropertyChangeMask);
    // Larger texts go in chunks that each fit one request without the BIG-REQUESTS extension.
    max_chunk_ = static_cast<std::size_t>(std::min<long>(XMaxRequestSize(dpy), 65536) * 4 - 100);
    return {};
  }

  void on_event(XEvent& event) override {
    switch (event.type) {
      case SelectionRequest:
        serve(event.xselectionrequest);
        break;
      case SelectionClear:
        if (event.xselectionclear.selection == atoms_.clipboard && event.xselectionclear.window == window_)
          text_.reset();
        break;
      case SelectionNotify:
        if (!reads_.empty() && reads_.front().window == event.xselection.requestor &&
            event.xselection.selection == atoms_.clipboard)
          answered(event.xselection);
        break;
      case PropertyNotify:
        if (event.xproperty.state == PropertyNewValue) {
          if (!reads_.empty() && reads_.front().incremental &&
              reads_.front().window == event.xproperty.window && event.xproperty.atom == atoms_.property)
            next_chunk_arrived();
        } else {
          send_next_chunk(event.xproperty.window, event.xproperty.atom);
        }
        break;
      case DestroyNotify:
        drop_transfers(event.xdestroywindow.window);
        break;
      default:
        break;
    }
  }

  std::optional<Clock::time_point> next_deadline() override {
    std::optional<Clock::time_point> earliest;
    if (!reads_.empty() && reads_.front().window != None) earliest = reads_.front().deadline;
    for (const Transfer& t : transfers_)
      if (!earliest || t.deadline < *earliest) earliest = t.deadline;
    return earliest;
  }

  void on_time(Clock::time_point now) override {
    if (!reads_.empty() && reads_.front().window != None && reads_.front().deadline <= now)
      finish_read(fail("the clipboard's owner did not answer with its whole text within " +
                       std::to_string(reads_.front().limits.time.count()) + " ms"));
    std::vector<Window> expired;
    for (const Transfer& t : transfers_)
      if (t.deadline <= now) expired.push_back(t.requestor);
    for (Window w : expired) drop_transfers(w);
  }

 private:
  struct Atoms {
    Atom clipboard, targets, utf8_string, text_plain_utf8, text, incr, property, timestamp;
  };

  // One piece of text going to another program by the INCR protocol.
  struct Transfer {
    Window requestor;
    Atom property;
    Atom type;
    std::shared_ptr<const std::string> data;
    std::size_t offset;
    Clock::time_point deadline;
  };

  // One read of ours; the front of the queue is the one under way.
  struct Read {
    std::shared_ptr<std::promise<Result<std::string>>> promise;
    ClipboardReadLimits limits;
    Window window = None;  // a window of its own, so a late answer to an earlier read is never taken
    Atom target = None;
    bool incremental = false;
    Atom type = None;
    std::string data;
    Clock::time_point deadline{};  // for the whole read, from its first request on
  };

  // The server's current time, as the time stamp that taking the selection needs.
  Time server_time() {
    Display* dpy = display();
    XChangeProperty(dpy, window_, atoms_.timestamp, atoms_.timestamp, 8, PropModeAppend, nullptr, 0);
    XEvent event;
    XIfEvent(
        dpy, &event,
        [](Display*, XEvent* e, XPointer arg) -> Bool {
          auto* self = reinterpret_cast<ClipboardThread*>(arg);
          return e->type == PropertyNotify && e->xproperty.window == self->window_ &&
                 e->xproperty.atom == self->atoms_.timestamp;
        },
        reinterpret_cast<XPointer>(this));
    return event.xproperty.time;
  }

  // ---- serving other programs ----

  void serve(const XSelectionRequestEvent& request) {
    Display* dpy = display();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = dpy;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // A requestor that names no property is an obsolete client: the target names it.
    Atom property = request.property == None ? request.target : request.property;
    if (request.selection == atoms_.clipboard && request.owner == window_ && text_) {
      Atom target = request.target;
      if (target == atoms_.targets) {
        Atom offered[] = {atoms_.targets, atoms_.utf8_string, atoms_.text_plain_utf8, XA_STRING, atoms_.text};
        XChangeProperty(dpy, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(offered), std::size(offered));
        reply.property = property;
      } else if (target == atoms_.utf8_string || target == atoms_.text_plain_utf8) {
        put(request.requestor, property, target, text_);
        reply.property = property;
      } else if (target == atoms_.text) {
        put(request.requestor, property, atoms_.utf8_string, text_);
        reply.property = property;
      } else if (target == XA_STRING) {
        put(request.requestor, property, XA_STRING,
            std::make_shared<const std::string>(utf8_to_latin1(*text_)));
        reply.property = property;
      }
    }
    // A requestor that has vanished makes these fail with BadWindow, which our error
    // handler swallows.
    XSendEvent(dpy, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void put(Window requestor, Atom property, Atom type, std::shared_ptr<const std::string> data) {
    Display* dpy = display();
    if (data->size() <= max_chunk_) {
      XChangeProperty(dpy, requestor, property, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()), static_cast<int>(data->size()));
      return;
    }
    // INCR: announce the size; the requestor's deleting the property asks for each chunk.
    std::erase_if(transfers_,
                  [&](const Transfer& t) { return t.requestor == requestor && t.property == property; });
    XSelectInput(dpy, requestor, PropertyChangeMask | StructureNotifyMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(dpy, requestor, property, atoms_.incr, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&size), 1);
    transfers_.push_back(
        Transfer{requestor, property, type, std::move(data), 0, Clock::now() + transfer_wait});
  }

  void send_next_chunk(Window requestor, Atom property) {
    auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
      return t.requestor == requestor && t.property == property;
    });
    if (it == transfers_.end()) return;
    const std::size_t left = it->data->size() - it->offset;
    const std::size_t n = std::min(left, max_chunk_);
    XChangeProperty(display(), requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->data->data() + it->offset),
                    static_cast<int>(n));
    it->offset += n;
    it->deadline = Clock::now() + transfer_wait;
    // The chunk of length zero that ends the transfer has just gone.
    if (n == 0) {
      transfers_.erase(it);
      stop_watching(requestor);
    }
  }

  void drop_transfers(Window requestor) {
    auto removed = std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == requestor; });
    if (removed) stop_watching(requestor);
  }

  void stop_watching(Window requestor) {
    bool still_used = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    if (!still_used) XSelectInput(display(), requestor, NoEventMask);
  }

  // ---- reading ----

  void begin_read() {
    Display* dpy = display();
    Window owner = XGetSelectionOwner(dpy, atoms_.clipboard);
    if (owner == None) return finish_read(fail("the clipboard is empty"));
    if (owner == window_ && text_) return finish_read(std::string(*text_));
    Read& read = reads_.front();
    read.window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, read.window, PropertyChangeMask);
    read.deadline = Clock::now() + read.limits.time;
    request(read, atoms_.utf8_string);
  }

  void request(Read& read, Atom target) {
    read.target = target;
    XConvertSelection(display(), atoms_.clipboard, target, atoms_.property, read.window, CurrentTime);
  }

  void answered(const XSelectionEvent& event) {
    Read& read = reads_.front();
    if (event.property == None) {
      // An owner without UTF-8 text may still have Latin-1 text.
      if (read.target == atoms_.utf8_string) return request(read, XA_STRING);
      return finish_read(fail("the clipboard holds no text"));
    }
    std::optional<Property> answer = take_property(read.window, event.property, read.limits.max_bytes);
    if (!answer || answer->type == None) return finish_read(fail("the clipboard's owner sent no data"));
    if (answer->too_large) return finish_read(too_large(read));
    if (answer->type == atoms_.incr) {
      // The announced size is a lower bound of the whole text.
      if (answer->format == 32 && answer->bytes.size() >= sizeof(long)) {
        long announced = 0;
        std::memcpy(&announced, answer->bytes.data(), sizeof announced);
        if (static_cast<unsigned long>(announced) > read.limits.max_bytes) return finish_read(too_large(read));
      }
      // Deleting the property (done) asks the owner for the first chunk.
      read.incremental = true;
      return;
    }
    finish_read(as_text(answer->type, answer->format, std::move(answer->bytes)));
  }

  void next_chunk_arrived() {
    Read& read = reads_.front();
    std::optional<Property> chunk =
        take_property(read.window, atoms_.property, read.limits.max_bytes - read.data.size());
    if (!chunk) return finish_read(fail("cannot read the clipboard's answer"));
    if (chunk->too_large) return finish_read(too_large(read));
    if (chunk->type == None) return;  // nothing there (yet)
    if (chunk->bytes.empty())
      return finish_read(
          as_text(read.type == None ? chunk->type : read.type, chunk->format, std::move(read.data)));
    if (read.type == None) read.type = chunk->type;
    read.data += chunk->bytes;
  }

  static Result<std::string> too_large(const Read& read) {
    return fail("the clipboard's text is larger than " + std::to_string(read.limits.max_bytes) + " bytes");
  }

  // The answer as UTF-8 text, if it is text at all: an image owner answers a text request
  // with its image.
  Result<std::string> as_text(Atom type, int format, std::string bytes) {
    if (format == 8 && (type == atoms_.utf8_string || type == atoms_.text_plain_utf8)) return bytes;
    if (format == 8 && type == XA_STRING) return latin1_to_utf8(bytes);
    std::string name = "an unknown type";
    if (char* atom_name = XGetAtomName(display(), type)) {
      name = atom_name;
      XFree(atom_name);
    }
    return fail("the clipboard holds no text (its owner offers " + name + ")");
  }

  // Reads a whole property of up to `max_bytes` and deletes it; a larger one is left
  // unread (marked too_large) and deleted all the same.
  std::optional<Property> take_property(Window window, Atom property, std::size_t max_bytes) {
    Display* dpy = display();
    Property result;
    long offset = 0;
    while (true) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, window, property, offset, 1 << 20, False, AnyPropertyType, &type, &format,
                             &items, &after, &data) != Success)
        return std::nullopt;
      result.type = type;
      result.format = format;
      if (data) {
        // Xlib hands 32-bit items over as longs.
        std::size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
        result.bytes.append(reinterpret_cast<const char*>(data), items * unit);
        XFree(data);
      }
      if (result.bytes.size() > max_bytes || after > max_bytes - result.bytes.size()) {
        result.too_large = true;
        result.bytes.clear();
        break;
      }
      if (type == None || after == 0) break;
      offset += static_cast<long>(items * static_cast<unsigned long>(format / 8) / 4);
    }
    XDeleteProperty(dpy, window, property);
    return result;
  }

  // Ends the read at the front. Its window goes with it, and with the window the property
  // and the interest in it: whatever the owner still sends for an abandoned transfer
  // reaches nobody, and the next read asks on a window of its own.
  void finish_read(Result<std::string> result) {
    Read read = std::move(reads_.front());
    reads_.pop_front();
    if (read.window != None) XDestroyWindow(display(), read.window);
    read.promise->set_value(std::move(result));
    if (!reads_.empty()) begin_read();
  }

  Atoms atoms_{};
  Window window_ = None;
  std::size_t max_chunk_ = 0;
  std::shared_ptr<const std::string> text_;  // while we own the clipboard
  std::vector<Transfer> transfers_;
  std::deque<Read> reads_;
};

// Started on first use and kept for the program's whole life, so the last text stays
// available to other programs.
std::mutex instance_mutex;
ClipboardThread* instance = nullptr;

Result<ClipboardThread*> clipboard() {
  std::lock_guard<std::mutex> lock(instance_mutex);
  if (!instance) {
    auto thread = std::make_unique<ClipboardThread>();
    if (Status started = thread->start(); !started) return fail("clipboard: " + started.error());
    instance = thread.release();
  }
  return instance;
}

}  // namespace

Result<std::string> read_clipboard_text(const ClipboardReadLimits& limits) {
  return TRY(clipboard())->read(limits);
}

Status set_clipboard_text(std::string_view text) {
  return TRY(clipboard())->write(text);
}

}  // namespace halvoro::platform
