#pragma once
// The post-quantum proofs of the device decisions signed in this run, by their classical proof:
// at most 8, the oldest dropped first; storing under a known key moves it to the newest place.

#include <QString>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace qela::app {

class PqProofCache {
 public:
  static constexpr std::size_t kCapacity = 8;

  void put(const QString& classicalProof, const QString& pqProof);
  std::optional<QString> find(const QString& classicalProof) const;
  std::size_t size() const { return m_entries.size(); }

 private:
  std::vector<std::pair<QString, QString>> m_entries;  // oldest first
};

}  // namespace qela::app
