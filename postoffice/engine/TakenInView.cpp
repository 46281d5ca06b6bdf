// The commands' view of mail taken in: its items, their sizes and their
// decoded bytes.
#include "postoffice/engine/TakenInView.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include "message/Error.h"
#include "message/PartReader.h"
#include "message/TclText.h"
#include "postoffice/engine/Error.h"
#include "postoffice/engine/Files.h"
#include "postoffice/store/Store.h"

namespace postrix::engine {
namespace {

// Builds the list of items a taken-in message shows, packs that list into a byte string, and later
// serves each item's decoded content from the message's stored bytes. makeView runs the decoders
// into counting sinks to learn the sizes, and encodeView packs the result behind a version byte.
// On opening, loadTakenIn unpacks it with decodeView and works out the message view again from the
// stored part map. openViewItem then picks a source that decodes the text or one attachment. The
// sizes hold only while makeView and these sources decode in the same way.
constexpr char kViewVersion = 1;

// Lowest byte first, whatever the machine's byte order: 300 in 4 bytes is 2C 01 00 00.
void putNumber(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void putText(std::string& out, std::string_view text) {
  putNumber(out, text.size(), 4);
  out += text;
}

// Reads back what putNumber and putText wrote, in the same order. Each read checks the bytes left
// first, so a cut or damaged string throws kReadFailure instead of giving a short value.
class ViewReader {
 public:
  explicit ViewReader(std::string_view bytes) : bytes_(bytes) {}
  uint64_t number(int bytes) {
    need(static_cast<size_t>(bytes));
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
      // The cast through unsigned char matters: where char is signed, a byte from 0x80 up would
      // extend its sign over the higher bits of value.
      value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
    }
    at_ += static_cast<size_t>(bytes);
    return value;
  }
  std::string text() {
    const size_t size = static_cast<size_t>(number(4));
    // Without this check substr would quietly shorten the text when the stored length runs past
    // the end.
    need(size);
    std::string value(bytes_.substr(at_, size));
    at_ += size;
    return value;
  }
  bool atEnd() const { return at_ == bytes_.size(); }

 private:
  void need(size_t size) const {
    // at_ never passes the end, so the subtraction cannot wrap; at_ + size could overflow for a
    // huge size.
    if (bytes_.size() - at_ < size) damaged();
  }
  [[noreturn]] static void damaged() {
    throw EngineError(Errc::kReadFailure, "the stored view of a message taken in is damaged");
  }
  std::string_view bytes_;
  size_t at_ = 0;
};

// Counts what is written to it.
class CountingSink final : public message::ByteSink {
 public:
  using message::ByteSink::write;
  void write(const char*, size_t size) override { count += size; }
  uint64_t count = 0;
};

// Turns UTF-8 written in any pieces into Tcl's form for next: a sequence
// cut by the end of one piece waits for the rest.
class TclTextSink final : public message::ByteSink {
 public:
  explicit TclTextSink(message::ByteSink& next) : next_(next) {}
  using message::ByteSink::write;
  void write(const char* data, size_t size) override {
    // After each write at most 3 bytes stay here, since a cut sequence of 4 bytes has at most 3 of
    // them present.
    pending_.append(data, size);
    // Keep back a lead byte and its continuation bytes that may be cut.
    size_t keep = 0;
    // Walks back to the last lead byte and keeps it if its sequence is longer than what has come.
    // For E2 82 with AC still to come, back reaches 2 at E2, whose length is 3, so both bytes
    // wait. A complete sequence or a plain ASCII byte leaves keep at 0.
    for (size_t back = 1; back <= std::min<size_t>(3, pending_.size()); ++back) {
      const auto byte = static_cast<unsigned char>(pending_[pending_.size() - back]);
      if ((byte & 0xC0) == 0x80) continue;
      const size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
      if (length > back) keep = back;
      break;
    }
    flush(pending_.size() - keep);
  }
  // Must be called after the last write, or the bytes kept back are lost. A sequence still cut
  // here goes to the conversion as it is.
  void finish() { flush(pending_.size()); }

 private:
  void flush(size_t size) {
    if (size == 0) return;
    next_.write(message::tclFromUtf8(std::string_view(pending_).substr(0, size)));
    pending_.erase(0, size);
  }
  message::ByteSink& next_;
  std::string pending_;
};

// Runs body, turning what message/ throws into the engine's errors.
template <typename Body>
auto decoding(Body&& body) {
  try {
    return body();
  } catch (const message::MessageError& error) {
    throw EngineError(Errc::kReadFailure,
                      std::string("a message taken in cannot be read: ") + error.what());
  } catch (const std::invalid_argument& error) {
    throw EngineError(Errc::kReadFailure,
                      std::string("a message taken in cannot be read: ") + error.what());
  }
}

// Shared by makeView, which counts the output, and TextItemSource, which keeps it, so the recorded
// size matches the text served.
void writeText(const message::PartMap& map, const message::MessageView& view,
               message::PartSource& bytes, message::ByteSink& sink) {
  TclTextSink tcl(sink);
  message::writeViewText(map, view, bytes, tcl);
  tcl.finish();
}

// The text item: made whole when first read (the commands hold a text
// whole anyway).
class TextItemSource final : public store::ContentSource {
 public:
  TextItemSource(std::shared_ptr<const TakenInMessage> message,
                 std::unique_ptr<store::ContentSource> bytes)
      : message_(std::move(message)), bytes_(std::move(bytes)) {}

  size_t read(uint64_t offset, void* buffer, size_t size) override {
    const std::string& text = made();
    // Comes before the subtraction below, which would wrap for an offset past the end.
    if (offset >= text.size()) return 0;
    const size_t n = std::min<uint64_t>(size, text.size() - offset);
    std::copy_n(text.data() + offset, n, static_cast<char*>(buffer));
    return n;
  }
  uint64_t copyTo(int fd) override {
    const std::string& text = made();
    writeAll(fd, text.data(), text.size());
    return text.size();
  }

 private:
  const std::string& made() {
    // A flag rather than a test for empty text, so an empty text is not decoded at each read. It
    // is set only after decoding succeeds; a failure leaves text_ untouched and the next read
    // tries again.
    if (!made_) {
      message::StringSink sink;
      StoredPartSource source(*bytes_);
      decoding([&] {
        writeText(message_->map, message_->view, source, sink);
        return 0;
      });
      text_ = std::move(sink.bytes);
      made_ = true;
    }
    return text_;
  }
  std::shared_ptr<const TakenInMessage> message_;
  std::unique_ptr<store::ContentSource> bytes_;
  std::string text_;
  bool made_ = false;
};

// An attachment, decoded as it is read.
class AttachmentItemSource final : public store::ContentSource {
 public:
  AttachmentItemSource(std::shared_ptr<const TakenInMessage> message, uint32_t part,
                       std::unique_ptr<store::ContentSource> bytes)
      : message_(std::move(message)), part_(part), bytes_(std::move(bytes)), source_(*bytes_) {}

  size_t read(uint64_t offset, void* buffer, size_t size) override {
    return decoding([&] {
      // With position_ at 100, a read at 40 restarts and skips 40 bytes, while a read at 120 skips
      // only 20.
      if (!reader_ || offset < position_) restart();
      char* out = static_cast<char*>(buffer);
      while (position_ < offset) {
        std::string scratch(std::min<uint64_t>(offset - position_, message::kChunkBytes), '\0');
        const size_t got = reader_->read(scratch.data(), scratch.size());
        // The offset lies past the decoded end. position_ has counted the bytes skipped, so it
        // still matches the reader.
        if (got == 0) return size_t{0};
        position_ += got;
      }
      size_t done = 0;
      // The reader may give fewer bytes than asked for, so this goes on until the buffer is full
      // or the attachment ends.
      while (done < size) {
        const size_t got = reader_->read(out + done, size - done);
        if (got == 0) break;
        done += got;
      }
      position_ += done;
      return done;
    });
  }
  uint64_t copyTo(int fd) override {
    return decoding([&] {
      // The copy covers the whole attachment, whatever was read before.
      restart();
      std::string buffer(message::kChunkBytes, '\0');
      uint64_t total = 0;
      while (size_t got = reader_->read(buffer.data(), buffer.size())) {
        writeAll(fd, buffer.data(), got);
        total += got;
      }
      // The reader now stands at the end, so a later read at a lower offset restarts it.
      position_ = total;
      return total;
    });
  }

 private:
  void restart() {
    // Dropped first, so that if making the new reader throws, reader_ is null and the next read
    // starts over.
    reader_.reset();
    reader_ = std::make_unique<message::PartReader>(message_->map, part_, source_,
                                                    message::TextConversion::kAsStored);
    position_ = 0;
  }
  std::shared_ptr<const TakenInMessage> message_;
  uint32_t part_;
  // The order of these members matters: source_ is built on *bytes_ and reader_ reads through
  // source_, so each must be made after, and destroyed before, the one it uses.
  std::unique_ptr<store::ContentSource> bytes_;
  StoredPartSource source_;
  std::unique_ptr<message::PartReader> reader_;
  uint64_t position_ = 0;
};

}  // namespace

size_t StoredPartSource::read(uint64_t offset, void* buffer, size_t size) {
  return source_.read(offset, buffer, size);
}

// Layout: the version byte, the item count in 4 bytes, then per item its class (4), part (4), size
// (8) and two texts, each behind a 4-byte length. An attachment named "a.txt" with an empty type
// name takes 16 + 4 + 9 = 29 bytes. decodeView must read the fields in this same order.
std::string encodeView(const std::vector<ViewItem>& items) {
  std::string out(1, kViewVersion);
  putNumber(out, items.size(), 4);
  for (const ViewItem& item : items) {
    putNumber(out, item.itemClass, 4);
    putNumber(out, item.part, 4);
    putNumber(out, item.size, 8);
    putText(out, item.typeName);
    putText(out, item.name);
  }
  return out;
}

std::vector<ViewItem> decodeView(std::string_view stored) {
  // An empty string or another version becomes an empty view, so reading the count fails as
  // damaged.
  ViewReader in(stored.empty() || stored[0] != kViewVersion ? std::string_view()
                                                            : stored.substr(1));
  const uint64_t count = in.number(4);
  std::vector<ViewItem> items;
  for (uint64_t i = 0; i < count; ++i) {
    ViewItem& item = items.emplace_back();
    item.itemClass = static_cast<uint32_t>(in.number(4));
    item.part = static_cast<uint32_t>(in.number(4));
    item.size = in.number(8);
    item.typeName = in.text();
    item.name = in.text();
  }
  // Bytes left over mean the count and the content disagree, so the view is refused rather than
  // partly believed.
  if (!in.atEnd()) {
    throw EngineError(Errc::kReadFailure, "the stored view of a message taken in is damaged");
  }
  return items;
}

// Decodes the text and each attachment once just to count them, holding no decoded content whole.
// The text item, if there is one, comes first; its part is kNoIndex, by which openViewItem tells
// it from an attachment.
std::vector<ViewItem> makeView(const message::PartMap& map, const message::MessageView& view,
                               message::PartSource& bytes) {
  return decoding([&] {
    std::vector<ViewItem> items;
    if (view.textOrigin != message::TextOrigin::kNone) {
      CountingSink count;
      writeText(map, view, bytes, count);
      items.push_back(
          {kItemClassNote, std::string(kTextItemType), "", count.count, message::kNoIndex});
    }
    for (const message::AttachmentView& attachment : view.attachments) {
      // The same conversion as in AttachmentItemSource::restart; a different one could make the
      // recorded size wrong.
      message::PartReader reader(map, attachment.part, bytes, message::TextConversion::kAsStored);
      CountingSink count;
      reader.copyTo(count);
      items.push_back(
          {kItemClassAttachment, "", attachment.fileName, count.count, attachment.part});
    }
    return items;
  });
}

// Answers null when the store has no taken-in record for contentId; a record that is damaged
// throws kReadFailure instead.
std::shared_ptr<const TakenInMessage> loadTakenIn(store::Store& store, int64_t contentId) {
  auto kept = store.mail().takenIn(contentId);
  if (!kept) return nullptr;
  auto message = std::make_shared<TakenInMessage>();
  try {
    message->map = message::decodePartMap(kept->partMap);
  } catch (const message::MessageError& error) {
    throw EngineError(Errc::kReadFailure,
                      std::string("the stored part map of a message is damaged: ") + error.what());
  }
  message->view = message::viewMessage(message->map);
  message->items = decodeView(kept->view);
  message->receivedAt = kept->receivedAt;
  const std::vector<StoredItem> stored = store.mail().items(contentId);
  // The part map describes one stored item of exactly map.size bytes; with any other content, its
  // parts could not be read correctly.
  if (stored.size() != 1 || stored[0].size != message->map.size) {
    throw EngineError(Errc::kReadFailure, "a message taken in does not hold its bytes");
  }
  message->bytes = stored[0];
  return message;
}

std::unique_ptr<store::ContentSource> openViewItem(std::shared_ptr<const TakenInMessage> message,
                                                   size_t index,
                                                   std::unique_ptr<store::ContentSource> bytes) {
  // Read before message is moved away below. An index past the items throws std::out_of_range, not
  // an EngineError.
  const uint32_t part = message->items.at(index).part;
  if (part == message::kNoIndex) {
    return std::make_unique<TextItemSource>(std::move(message), std::move(bytes));
  }
  return std::make_unique<AttachmentItemSource>(std::move(message), part, std::move(bytes));
}

}  // namespace postrix::engine
