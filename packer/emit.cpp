/*
 * Turns a packing result into a signed release manifest and reads the signing seed from its key
 * file. write_manifest builds the record, streams its JSON to disk while hashing and counting the
 * bytes, and frees the record. It then reads the file back, checking each full pass against that
 * hash and count, first alone and then while signing. The signature file is written last, so an
 * earlier failure leaves it untouched. Release holds the seed by reference, so the seed must
 * outlive it.
 */
#include "emit.hpp"

#include <fcntl.h>

#include <ctime>
#include <sodium.h>

#include "common/blake3.hpp"
#include "common/fd.hpp"
#include "common/heap.hpp"
#include "common/hex.hpp"
#include "common/text.hpp"
#include "inputs.hpp"

namespace trovel::emit {

namespace {

// A key file is 64 digits and some white space; anything this large is not one.
constexpr size_t kMaxKeyFileBytes = 1 << 20;

// Wipes a string's bytes before it is released.
struct WipedString {
  // Growing this text once key bytes are in it could move them to a new block and leave the old
  // one unwiped; read_key_file sizes it before the read and only shrinks it afterwards.
  std::string text;
  ~WipedString() {
    // A plain memset just before the release could be dropped by the optimiser; sodium_memzero is
    // made not to be.
    if (!text.empty()) sodium_memzero(text.data(), text.size());
  }
};

// The whole key file, read into memory that is wiped afterwards.
common::Status read_key_file(const fs::path& path, WipedString& into) {
  TRY(common::Fd fd, common::open_regular(path));
  TRY(struct stat st, fd.stat());
  // Checked before the resize, so the file's size cannot ask for a huge buffer; exactly 1048576
  // bytes still pass.
  if (static_cast<uint64_t>(st.st_size) > kMaxKeyFileBytes)
    return common::failf("file is larger than {} bytes", kMaxKeyFileBytes);
  // One byte more than the size, to see a file that grew.
  into.text.resize(static_cast<size_t>(st.st_size) + 1);
  TRY(size_t got, fd.read_full(into.text.data(), into.text.size()));
  // For a 65-byte file the buffer holds 66 bytes, and a read of 66 means that it grew. A shorter
  // read is accepted, and the text is cut to it.
  if (got > static_cast<size_t>(st.st_size)) return common::failf("file is larger than {} bytes", st.st_size);
  into.text.resize(got);
  return {};
}

}  // namespace

namespace {
std::string shown(const fs::path& path) { return inputs::lossy_text(path.native()); }
}  // namespace

common::Result<manifest::SigningSeed> load_sign_key_hex(const fs::path& path) {
  const auto reading_error = [&](common::Error cause) {
    return common::fail(
        std::move(cause).context(fmt::format("reading sign key {}", inputs::lossy_text(path.native()))));
  };
  WipedString file;
  if (auto r = read_key_file(path, file); !r) return reading_error(std::move(r.error()));
  if (!common::text::is_utf8(file.text)) return reading_error(common::Error("stream did not contain valid UTF-8"));
  // A view into `file`, which must stay alive and unchanged until the digits are decoded.
  const std::string_view digits = common::text::trim_unicode(file.text);
  const std::string shown = inputs::lossy_text(path.native());
  if (auto why = common::hex::problem(digits))
    return common::fail(common::Error(why->describe()).context(fmt::format("sign key {} is not valid hex", shown)));
  manifest::SigningSeed seed;
  // Only digits without a problem get here: 63 fail above as an odd number, 62 valid ones fail
  // here. With content and length both checked, the result of the decode below can be ignored.
  if (digits.size() != 2 * seed.bytes().size())
    return common::failf("sign key {} must be 32 bytes (64 hex chars)", shown);
  (void)common::hex::decode_into(digits, seed.bytes());
  return seed;
}

// A blob of 10 bytes with two Windows destinations and one macOS destination adds 2 files and 20
// bytes to Windows, 1 file and 10 bytes to macOS. A blob without destinations adds nothing.
manifest::Totals totals_of(const std::vector<store::PackedBlob>& blobs) {
  manifest::Totals t;
  for (const auto& blob : blobs) {
    for (const auto& d : blob.destinations) {
      // Any platform other than Windows is counted as macOS, so a new platform would need its own
      // case here.
      auto& p = d.platform == manifest::Platform::Windows ? t.windows : t.macos;
      p.files += 1;
      p.bytes += blob.size;
    }
  }
  return t;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  // floor rounds towards the past, also before 1970: half a second before the epoch becomes
  // 23:59:59 of the day before, where a plain cast would give 00:00:00.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

manifest::Manifest manifest_from(store::PackResult packed, const Release& release) {
  manifest::Manifest m;
  m.version = release.version;
  m.created_at = rfc3339_utc(std::chrono::system_clock::now());
  m.platforms = {manifest::Platform::Windows, manifest::Platform::Macos};
  m.chunk_store_base = release.chunk_store_base;
  // Has to come before the blobs are moved out of `packed`, or the totals would be counted over an
  // emptied list.
  m.totals = totals_of(packed.blobs);
  m.blobs = std::move(packed.blobs);
  m.bundles = std::move(packed.bundles);
  return m;
}

std::string summary_line(const fs::path& manifest_path, size_t blobs, size_t bundles,
                         const manifest::PlatformTotals& windows) {
  return fmt::format("wrote {} ({} blobs, {} bundles, win {:.2f} GB / {} files) + .sig",
                     inputs::lossy_text(manifest_path.native()), blobs, bundles,
                     static_cast<double>(windows.bytes) / 1e9, windows.files);
}

common::Status write_manifest(store::PackResult packed, const Release& release) {
  // The summary line needs these counts after `packed` has been moved away; `totals` is copied out
  // of the block below for the same reason.
  const size_t blobs = packed.blobs.size(), bundles = packed.bundles.size();
  const fs::path manifest_path = release.output / fmt::format("manifest-{}.json", release.version);
  manifest::Totals totals;
  common::Blake3 written;
  uint64_t written_size = 0;
  {
    const manifest::Manifest m = manifest_from(std::move(packed), release);
    totals = m.totals;
    // No object of the release may be new (all upstream already): the folder may not exist yet.
    std::error_code ec;
    fs::create_directories(release.output, ec);
    if (ec) return common::fail(common::Error::from(ec).context(fmt::format("creating {}", shown(release.output))));
    const auto writing = [&](common::Error e) {
      return common::fail(std::move(e).context(fmt::format("writing {}", shown(manifest_path))));
    };
    auto out = common::Fd::open(manifest_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!out) return writing(std::move(out.error()));
    // The hash and the count take in the same pieces, in the same order, as the file does, so they
    // describe the text without a second copy of it.
    auto serialized = m.serialize_to([&](std::string_view piece) {
      written.update(piece);
      written_size += piece.size();
      return out->write_all(piece);
    });
    if (!serialized) return writing(std::move(serialized.error()));
    // Closed by hand, since some file systems report a failed write only at the close.
    if (auto closed = out->close(); !closed) return writing(std::move(closed.error()));
  }
  // The records are gone. The text is signed as it is read back from the file, in pieces, so
  // that it is never held whole; every reading must give the text just written.
  common::give_back_free_memory();
  TRY(common::Fd in, common::open_regular(manifest_path));
  TRY(struct stat st, in.stat());
  if (static_cast<uint64_t>(st.st_size) > written_size)
    return common::failf("file is larger than {} bytes", written_size);
  const common::Digest expected = written.finalize();
  const auto read_back = [&](const std::function<void(std::string_view)>& sink) -> common::Status {
    static constexpr size_t kPiece = size_t{1} << 20;
    std::string piece(kPiece, '\0');
    common::Blake3 read;
    uint64_t size = 0;
    for (;;) {
      // Reads at the offset `size` rather than at a shared file position, so each call of
      // read_back starts again from byte 0 on the same descriptor.
      TRY(size_t n, in.pread_full(piece.data(), piece.size(), size));
      if (n == 0) break;
      const std::string_view got(piece.data(), n);
      read.update(got);
      sink(got);
      size += n;
      // Keeps a file that goes on growing from holding the loop; the size test below then fails.
      if (size > written_size) break;
    }
    if (size != written_size || read.finalize() != expected)
      return common::failf("{} changed while it was written", inputs::lossy_text(manifest_path.native()));
    return {};
  };
  // A pass with an empty sink, so that a file that does not match is refused before the seed is
  // used.
  TRY_STATUS(read_back([](std::string_view) {}));

  TRY(std::string signature, manifest::sign_hex(release.seed, read_back));
  fs::path sig_path = manifest_path;
  // += extends the file name, giving "manifest-1.2.json.sig"; / would add a path component
  // instead.
  sig_path += ".sig";
  if (auto wrote = common::write_in_place(sig_path, signature); !wrote)
    return common::fail(std::move(wrote.error()).context(fmt::format("writing {}", shown(sig_path))));
  fmt::print(stderr, "{}\n", summary_line(manifest_path, blobs, bundles, totals.windows));
  return {};
}

}  // namespace trovel::emit
