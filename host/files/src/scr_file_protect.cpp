// Protecting a file: the core seals it and prepares the access manifest, the PC signs the
// manifest, the core completes the container; the host writes it as a candidate beside the
// output, reads it back, and only then moves a synced copy to the output, which must be free.

#include <fcntl.h>

#include <array>

#include "qela/base64url.h"
#include "qela/fs/guarded_file.h"
#include "qela/hex.h"
#include "qela/host/files/candidate_files.h"
#include "qela/host/files/file_primitives.h"
#include "qela/host/files/protocol_context.h"
#include "qela/host/files/scr_file_operations.h"
#include "qela/unique_fd.h"

namespace qela::host {
namespace {

// {"payload_bytes":"<manifest payload>","signature":"<86 characters>"}: the manifest's
// canonical receipt around a 64-byte signature.
constexpr std::size_t kManifestReceiptFrame = 18 + 15 + 86 + 2;
// Magic, header length, nonce, tag and manifest length.
constexpr std::size_t kContainerFrame = 4 + 4 + 12 + 16 + 4;

// The final path the output will have: its folder's final path (every link on the way,
// the folder itself included, resolved) and its name, so it compares with the final paths of
// the files read.
std::optional<std::string> finalOutputPath(std::string_view output) {
  const std::size_t slash = output.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string folder = slash == 0 ? std::string("/") : std::string(output.substr(0, slash));
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  auto final = platform::finalPathOf(fd.get());
  if (!final) return std::nullopt;
  return (*final == "/" ? std::string() : *final) + "/" + std::string(output.substr(slash + 1));
}

// Every later save of the output names its files from the output's final path, so a name or a
// path that leaves no room for their suffix would seal a file that can never be saved.
bool leavesRoomForSaves(std::string_view output, std::string_view finalOutput) {
  if (!platform::isValidPath(output) || output.front() != '/' || output.back() == '/') {
    return false;
  }
  const std::string name = baseName(output);
  if (name.empty() || name == "." || name == "..") return false;
  if (name.size() + kSaveSuffixBytes > kFileNameBytesMax) return false;
  return output.size() + kSaveSuffixBytes <= platform::kMaxPathBytes &&
         finalOutput.size() + kSaveSuffixBytes <= platform::kMaxPathBytes;
}

bool sameTarget(const JsonValue& inspection, const JsonValue& expected) {
  const JsonValue* a = inspection.member("target");
  const JsonValue* b = expected.member("target");
  return a != nullptr && b != nullptr && serializeJson(*a) == serializeJson(*b);
}

}  // namespace

Result<std::string, ScrError> ScrFileOperations::protect(const std::string& sourcePath,
                                                         const std::string& outputPath) {
  const std::uint64_t startTicks = m_clock.ticksMs();
  const std::uint64_t startMs = m_clock.nowUnixMs();
  const std::uint64_t generation = m_generation.load();
  std::lock_guard lock(m_mutex);
  const Err refused{ScrError::fileProtect};

  auto snapshot = bindingSnapshot();
  if (!snapshot) return refused;
  if (!loadActionPolicy(*m_engine, m_actionPolicy)) return refused;
  if (startMs < 1 || startMs > kLatestStartMs) return refused;
  auto fileId = newHandleId();
  if (!fileId) return refused;
  // The files are written under the output's final path: the one its saves will use, and the
  // one the source's final path is compared with.
  auto finalOutput = finalOutputPath(outputPath);
  if (!finalOutput || !leavesRoomForSaves(outputPath, *finalOutput)) return refused;
  // A source too large to seal is refused before it is read.
  auto source = platform::fileIdentity(m_fileSystem, sourcePath, kProtectSourceMax);
  if (!source || *finalOutput == source->finalPath) return refused;
  const std::string name = baseName(source->finalPath);

  const RevisionRequest request{*snapshot,
                                generation,
                                startTicks + kFileOperationWindowMs,
                                startMs + kFileOperationWindowMs,
                                *fileId,
                                name,
                                {},
                                source->bytes.span()};
  auto written = runWriteUnderStateLock(request);
  // The plaintext is wiped and released as soon as it is sealed, whatever follows.
  source->bytes = SecretBytes();
  if (!written) return refused;

  auto candidatePath = writeCandidateFile(m_fileSystem, *finalOutput, *fileId, written->container);
  if (!candidatePath) return refused;
  {
    auto candidate = platform::fileIdentity(m_fileSystem, *candidatePath, kCoreContainerMax);
    if (!candidate) return refused;
    auto inspected = inspectContainer(*snapshot, candidate->bytes.span());
    if (!inspected || !sameTarget(*inspected, written->inspection)) return refused;
  }
  if (!isStillValid(*snapshot, generation, request.tickDeadline, request.wallDeadlineMs)) {
    return refused;
  }
  if (!applyCandidate(m_fileSystem, *finalOutput, *candidatePath, *fileId, false)) return refused;
  auto output = platform::fileIdentity(m_fileSystem, *finalOutput, kCoreContainerMax);
  if (!output) return refused;
  auto inspected = inspectContainer(*snapshot, output->bytes.span());
  if (!inspected || !sameTarget(*inspected, written->inspection)) return refused;
  return "{" + describeProtectedFile(output->finalPath, *inspected) + R"(,"candidatePath":)" +
         quoteJsonString(*candidatePath) + "}";
}

std::optional<WrittenRevision> ScrFileOperations::runWriteUnderStateLock(
    const RevisionRequest& request) {
  WrittenRevision out;
  const auto ran = m_engine->stateStore().runWithCurrentBinding(
      request.snapshot.accountRef, request.snapshot.pinJson, request.tickDeadline,
      [&] { return writeStep(request, out); });
  if (!ran.ok()) return std::nullopt;
  return out;
}

bool ScrFileOperations::writeStep(const RevisionRequest& request, WrittenRevision& out) {
  const BindingSnapshot& snapshot = request.snapshot;
  const auto valid = [&] {
    return isStillValid(snapshot, request.generation, request.tickDeadline, request.wallDeadlineMs);
  };
  if (!valid()) return false;
  ScrCore& core = m_engine->core();
  const std::string metadata = R"({"file_id":)" + quoteJsonString(request.fileId) + R"(,"name":)" +
                               quoteJsonString(request.name) + "}";
  auto begun = core.v3WriterBegin(buildProtocolContext(snapshot, m_clock.nowUnixMs()), metadata,
                                  request.editHandle, request.plaintext);
  if (!begun) return false;
  auto plan = parseJson(*begun);
  if (!plan) return false;
  const std::string handle = plan->stringMember("candidate_handle");

  std::array<std::uint8_t, kCoreSignatureLen> signature{};
  const bool done = [&] {
    if (!isLowerHex(handle, 32)) return false;
    auto signing = decodeBase64Url(plan->stringMember("signing_bytes"), kSigningInputMax);
    if (!signing) return false;
    // The container's size is fixed once the plan exists: a file the app could never open is
    // not signed.
    const JsonValue* header = plan->member("header");
    if (header == nullptr || !header->memberIs("plain_size", JsonKind::Int) ||
        !plan->memberIs("manifest_payload", JsonKind::String)) {
      return false;
    }
    auto headerBytes = m_engine->canonicalBytes(serializeJson(*header));
    if (!headerBytes) return false;
    const std::uint64_t size = kContainerFrame + headerBytes->size() +
                               header->intMember("plain_size") + kManifestReceiptFrame +
                               plan->stringMember("manifest_payload").size();
    if (size > kDeviceKeyContainerMax) return false;

    if (!valid()) return false;
    auto signed_ = m_engine->keyStore().signAccessManifest(snapshot.accountRef, *signing);
    if (!signed_) return false;
    signature = *signed_;
    secureWipe(signed_->data(), signed_->size());
    if (!valid()) return false;

    auto finished =
        core.v3WriterFinish(buildProtocolContext(snapshot, m_clock.nowUnixMs()), handle, signature);
    if (!finished) return false;
    // The bound above already holds; this only catches a core that answered otherwise.
    if (finished->container.size() > kDeviceKeyContainerMax) return false;
    auto inspection = inspectContainer(snapshot, finished->container);
    if (!inspection || serializeJson(*inspection->member("target")) != finished->target) {
      return false;
    }
    out.container = std::move(finished->container);
    out.inspection = std::move(*inspection);
    return valid();
  }();
  secureWipe(signature.data(), signature.size());
  // A finished handle is used up in the core; cancelling it again sends nothing harmful.
  if (!done) cancelHandle(handle, snapshot);
  return done;
}

}  // namespace qela::host
