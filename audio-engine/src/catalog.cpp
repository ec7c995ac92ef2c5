#include "audio_engine/catalog.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}
#include <taglib/apetag.h>
#include <taglib/fileref.h>
#include <taglib/flacfile.h>
#include <taglib/id3v1tag.h>
#include <taglib/id3v2tag.h>
#include <taglib/infotag.h>
#include <taglib/mpegfile.h>
#include <taglib/tfile.h>
#include <taglib/tiostream.h>
#include <taglib/tpropertymap.h>
#include <taglib/wavfile.h>
#include <taglib/xiphcomment.h>

#include "audio_engine/backend/decode.hpp"
#include "audio_engine/backend/reader.hpp"
#include "base/log.hpp"
#include "base/result.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

namespace audio_engine {
namespace {

constexpr std::array<std::string_view, 9> kExtensions = {"mp3", "wav", "ogg", "m4a", "aac",
                                                          "wma", "flac", "opus", "webm"};
constexpr VibeProfile kScannedVibe{0.5f, 0.4f, 0.5f};

struct FileTags {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> genre;
  std::int64_t seconds = 0;  // whole seconds, 0 when unknown
};

// The text after the last "."; none for "name" and ".name".
std::optional<std::string_view> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view stem_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool supported_extension(std::string_view name) {
  auto ext = extension_of(name);
  if (!ext || !base::text::is_valid_utf8(*ext)) return false;
  bool ascii = std::all_of(ext->begin(), ext->end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string lower = ascii ? base::text::to_ascii_lowercase(*ext) : base::text::to_lowercase(*ext);
  for (std::string_view known : kExtensions)
    if (lower == known) return true;
  return false;
}

std::optional<std::string> first_value(const TagLib::PropertyMap& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end() || it->second.isEmpty()) return std::nullopt;
  return it->second.front().to8Bit(true);
}

// The tags of a file whose format can carry several, in the order the
// format's reader ranks them; empty for the other formats.
std::vector<TagLib::PropertyMap> ranked_tags(TagLib::File& file) {
  std::vector<TagLib::PropertyMap> tags;
  if (auto* mpeg = dynamic_cast<TagLib::MPEG::File*>(&file)) {
    if (mpeg->hasID3v2Tag()) tags.push_back(mpeg->ID3v2Tag()->properties());
    if (mpeg->hasAPETag()) tags.push_back(mpeg->APETag()->properties());
    if (mpeg->hasID3v1Tag()) tags.push_back(mpeg->ID3v1Tag()->properties());
  } else if (auto* flac = dynamic_cast<TagLib::FLAC::File*>(&file)) {
    if (flac->hasXiphComment()) tags.push_back(flac->xiphComment()->properties());
    if (flac->hasID3v2Tag()) tags.push_back(flac->ID3v2Tag()->properties());
    if (flac->hasID3v1Tag()) tags.push_back(flac->ID3v1Tag()->properties());
  } else if (auto* wav = dynamic_cast<TagLib::RIFF::WAV::File*>(&file)) {
    if (wav->hasID3v2Tag()) tags.push_back(wav->ID3v2Tag()->properties());
    if (wav->hasInfoTag()) tags.push_back(wav->InfoTag()->properties());
  }
  return tags;
}

bool names_the_track(const TagLib::PropertyMap& props) {
  return first_value(props, "TITLE") || first_value(props, "ARTIST");
}

// The format's main tag when the file has it, else the first one found. An
// encoder writes a main tag that holds only its own name (ffmpeg's ID3v2 with
// TSSE, its Vorbis comment with ENCODER) and a tag editor may then write the
// real fields into another tag: a tag that names neither title nor artist
// does not stand in front of one that does.
TagLib::PropertyMap main_tag(TagLib::File& file) {
  for (auto& props : ranked_tags(file))
    if (names_the_track(props)) return props;
  return file.properties();
}

// TagLib reads through the scan's own reader: the file found regular is the
// file read, and no stdio stream is made for it (a read stalled on a network
// mount holds its stream's lock, and every flush of all streams waits for
// it). Read-only: a write is never asked for.
class ReaderStream final : public TagLib::IOStream {
 public:
  // The length is taken once: TagLib asks for it at every step.
  ReaderStream(ByteReader& reader, const std::filesystem::path& path)
      : reader_(reader), name_(path.native()), size_(reader.size().value_or(0)) {}

  // The name lends TagLib its extension.
  TagLib::FileName name() const override { return name_.c_str(); }
  TagLib::ByteVector readBlock(unsigned long length) override {
    // A damaged header can ask for far more than the file holds.
    length = std::min<std::uint64_t>(length, size_ > pos_ ? size_ - pos_ : 0);
    TagLib::ByteVector block(static_cast<unsigned int>(length), 0);
    std::size_t got = 0;
    while (got < length) {
      auto n = reader_.read(std::span(reinterpret_cast<std::uint8_t*>(block.data()) + got, length - got));
      if (!n || *n == 0) break;
      got += *n;
    }
    pos_ += got;
    block.resize(static_cast<unsigned int>(got));
    return block;
  }
  void writeBlock(const TagLib::ByteVector&) override {}
  void insert(const TagLib::ByteVector&, unsigned long, unsigned long) override {}
  void removeBlock(unsigned long, unsigned long) override {}
  bool readOnly() const override { return true; }
  bool isOpen() const override { return true; }
  void seek(long offset, Position from) override {
    const std::int64_t origin = from == Beginning ? 0
                                : from == Current ? static_cast<std::int64_t>(pos_)
                                                  : static_cast<std::int64_t>(size_);
    const std::int64_t target = origin + offset;
    if (target < 0) return;
    if (reader_.seek(target, SeekFrom::Start)) pos_ = static_cast<std::uint64_t>(target);
  }
  long tell() const override { return static_cast<long>(pos_); }
  long length() override { return static_cast<long>(size_); }
  void truncate(long) override {}

 private:
  ByteReader& reader_;
  std::string name_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

// TagLib picks the format by extension, then by content.
std::optional<FileTags> read_with_taglib(ByteReader& reader, const std::filesystem::path& path) {
  ReaderStream stream(reader, path);
  TagLib::FileRef ref(&stream, true, TagLib::AudioProperties::Average);
  // A file of the right extension in which TagLib found no audio frame at
  // all reports a sample rate of 0.
  if (ref.isNull() || !ref.audioProperties() || ref.audioProperties()->sampleRate() <= 0) return std::nullopt;
  TagLib::PropertyMap props = main_tag(*ref.file());
  FileTags tags;
  tags.title = first_value(props, "TITLE");
  tags.artist = first_value(props, "ARTIST");
  tags.genre = first_value(props, "GENRE");
  tags.seconds = ref.audioProperties()->lengthInSeconds();
  return tags;
}

// FFmpeg reads the containers TagLib has no reader for. The decoding layer
// gives no access to container tags, so this is a second, tag-only reader:
// our own I/O over the file, those demuxers only, no nested opens.
constexpr const char* kTagOnlyDemuxers = "matroska,webm,aac";

struct AvioFile {
  std::unique_ptr<FileReader> reader;
  std::string error;

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto* self = static_cast<AvioFile*>(opaque);
    auto n = self->reader->read(std::span<std::uint8_t>(buf, static_cast<std::size_t>(size)));
    if (!n) self->error = n.error();
    if (!n) return AVERROR(EIO);
    return *n == 0 ? AVERROR_EOF : static_cast<int>(*n);
  }
  static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<AvioFile*>(opaque);
    if (whence & AVSEEK_SIZE) return static_cast<std::int64_t>(self->reader->size().value_or(0));
    whence &= ~AVSEEK_FORCE;
    auto pos = self->reader->seek(offset, whence == SEEK_SET   ? SeekFrom::Start
                                          : whence == SEEK_CUR ? SeekFrom::Current
                                                               : SeekFrom::End);
    return pos ? static_cast<std::int64_t>(*pos) : AVERROR(EIO);
  }
};

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

std::optional<std::string> av_tag(const AVDictionary* dict, const char* key) {
  const AVDictionaryEntry* e = av_dict_get(dict, key, nullptr, 0);  // keys match in any case
  if (!e || !e->value) return std::nullopt;
  return std::string(e->value);
}

base::Result<FileTags> read_with_ffmpeg(std::unique_ptr<FileReader> reader, const std::filesystem::path& path) {
  AvioFile file{std::move(reader), {}};

  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });

  auto* buffer = static_cast<std::uint8_t*>(av_malloc(kMediaBufferSize));
  AVIOContext* io = buffer ? avio_alloc_context(buffer, static_cast<int>(kMediaBufferSize), 0, &file,
                                                &AvioFile::read, nullptr, &AvioFile::seek)
                           : nullptr;
  if (!io) {
    av_free(buffer);
    return base::fail(av_text(AVERROR(ENOMEM)));
  }
  std::unique_ptr<AVIOContext, void (*)(AVIOContext*)> io_owner(io, [](AVIOContext* c) {
    av_freep(&c->buffer);
    avio_context_free(&c);
  });
  AVFormatContext* format = avformat_alloc_context();
  if (!format) return base::fail(av_text(AVERROR(ENOMEM)));
  format->pb = io;
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->io_open = &refuse_nested_open;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kTagOnlyDemuxers, 0);
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  // The name only lends the probe its extension.
  std::string name = "stream" + path.extension().string();
  int err = avformat_open_input(&format, name.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (err < 0) return base::fail(file.error.empty() ? av_text(err) : file.error);
  std::unique_ptr<AVFormatContext*, void (*)(AVFormatContext**)> format_owner(&format, &avformat_close_input);

  const AVStream* audio = nullptr;
  for (unsigned i = 0; i < format->nb_streams && !audio; ++i)
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = format->streams[i];
  if (!audio) return base::fail("no audio track in file");

  FileTags tags;
  for (auto [key, slot] : {std::pair{"title", &tags.title}, {"artist", &tags.artist}, {"genre", &tags.genre}}) {
    *slot = av_tag(format->metadata, key);
    if (!*slot) *slot = av_tag(audio->metadata, key);
  }
  // ADTS states no length; FFmpeg would only estimate one from the bit rate.
  if (format->duration != AV_NOPTS_VALUE && format->duration > 0) tags.seconds = format->duration / AV_TIME_BASE;
  return tags;
}

// Regular files only: a FIFO would wait for a writer that never comes, a
// device could be read without end.
base::Result<FileTags> read_tags(const std::filesystem::path& path) {
  auto reader = FileReader::open_regular(path);
  if (!reader) return base::fail(std::move(reader.error()));
  if (auto tags = read_with_taglib(**reader, path)) return *tags;
  if (auto rewound = (*reader)->seek(0, SeekFrom::Start); !rewound) return base::fail(std::move(rewound.error()));
  return read_with_ffmpeg(std::move(*reader), path);
}

struct FolderId {
  dev_t device;
  ino_t inode;
  friend auto operator<=>(const FolderId&, const FolderId&) = default;
};

// The system's own trees: other programs' pipes, devices and files that
// never end, however a link leads there.
class SystemFolders {
 public:
  SystemFolders() {
    struct stat root {};
    const bool rooted = ::stat("/", &root) == 0;
    for (const char* path : {"/proc", "/sys", "/dev"}) {
      struct stat st {};
      if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      folders_.insert(FolderId{st.st_dev, st.st_ino});
      // Mounted there, the whole file system is the system's.
      if (rooted && st.st_dev != root.st_dev) devices_.insert(st.st_dev);
    }
  }
  bool holds(const struct stat& st) const {
    return devices_.contains(st.st_dev) || folders_.contains(FolderId{st.st_dev, st.st_ino});
  }

 private:
  std::set<dev_t> devices_;
  std::set<FolderId> folders_;
};

class Scanner {
 public:
  explicit Scanner(std::vector<ScannedEntry>& results) : results_(results) {}

  // `st` is the folder's own metadata, links followed.
  void scan(const std::filesystem::path& folder, const struct stat& folder_st) {
    if (system_.holds(folder_st)) {
      base::log("[library] ", "skipping {}: a folder of the system", base::text::from_utf8_lossy(folder.native()));
      return;
    }
    if (!visited_.insert(FolderId{folder_st.st_dev, folder_st.st_ino}).second) return;

    struct stat st {};
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), &::closedir);
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::filesystem::path path = folder / name;
      // A plain file needs no stat of its own: it is no folder and no link.
      const bool plain = entry->d_type == DT_REG;
      const bool found = !plain && ::stat(path.c_str(), &st) == 0;
      if (found && S_ISDIR(st.st_mode)) {
        scan(path, st);
        continue;
      }
      if (!supported_extension(name)) continue;
      // A path that is not UTF-8 could never be saved with the session.
      if (!base::text::is_valid_utf8(path.native())) {
        base::log("[library] ", "skipping {}: path contains invalid UTF-8 characters",
                  base::text::from_utf8_lossy(path.native()));
        continue;
      }
      // Never opened: opening a FIFO waits for a writer, a socket opens not
      // at all. A name that cannot be looked up is left to the read to say why.
      if (found && !S_ISREG(st.st_mode)) {
        base::log("[library] ", "skipping {}: not a regular file", path.string());
        continue;
      }
      if (auto scanned = read_library_file(path)) results_.push_back(std::move(*scanned));
    }
  }

 private:
  std::vector<ScannedEntry>& results_;
  SystemFolders system_;
  std::set<FolderId> visited_;
};

}  // namespace

std::optional<ScannedEntry> read_library_file(const std::filesystem::path& path) {
  std::string shown = base::text::from_utf8_lossy(path.native());
  auto tags = read_tags(path);
  if (!tags) {
    base::log("[library] ", "skipping {}: {}", shown, tags.error());
    return std::nullopt;
  }
  if (tags->seconds != 0 && (tags->seconds < 60 || tags->seconds > 600)) {
    base::log("[library] ", "skipping {} ({} s is outside 1-10 minutes)", shown, tags->seconds);
    return std::nullopt;
  }

  Track track;
  track.id = base::Uuid::new_v4();
  if (tags->title) {
    track.title = std::move(*tags->title);
  } else {
    std::filesystem::path name = path.filename();
    std::string_view stem = stem_of(name.native());
    track.title = base::text::is_valid_utf8(stem) ? std::string(stem) : "Untitled";
  }
  track.artist = tags->artist ? std::move(*tags->artist) : "Unknown Artist";
  track.genre = tags->genre ? std::move(*tags->genre) : "Local";
  track.vibe = kScannedVibe;
  return ScannedEntry{std::move(track), PlaybackSource{PlaybackSource::LocalFile{path}}};
}

void scan_library_dir(const std::filesystem::path& folder, std::vector<ScannedEntry>& results) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return;
  Scanner(results).scan(folder, st);
}

}  // namespace audio_engine
