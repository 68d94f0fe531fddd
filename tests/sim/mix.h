#pragma once
// What a run is made of, drawn from the seed before anything else: which
// faults each seam of the world meets and how often, and which actions the
// app takes how often. Some runs are calm, some a storm of one fault, most a
// mix; some apps do everything, some only one kind of thing.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_random.h"

namespace dizodi::sim {

class Mix {
 public:
  explicit Mix(SimRandom& random);

  // The fault an event of `seam` meets, one draw among the seam's kinds at
  // their rates; empty when it meets none.
  std::string_view fault(SimRandom& random, std::string_view seam) const;
  // The weight of an app action (0: the app never takes it).
  unsigned weight(std::string_view action) const;
  // The action names, in a fixed order.
  static const std::vector<std::string>& actions();
  // Whether the app mostly binds devices to groups and takes them out: it
  // then picks what it has cached.
  bool memberHeavy() const { return memberHeavy_; }
  // Whether the app signs in through the partner's account (its token
  // exchanged for the platform's) instead of with a password.
  bool partnerSignIn() const { return partnerSignIn_; }

  // Two lines for the top of the log: the faults and the actions.
  std::string faultsText() const;
  std::string actionsText() const;

 private:
  std::string faultProfile_, actionProfile_;
  std::map<std::string, std::map<std::string, unsigned>, std::less<>> rates_;  // seam -> kind -> percent
  std::map<std::string, unsigned, std::less<>> weights_;
  bool memberHeavy_ = false;
  bool partnerSignIn_ = false;
};

}  // namespace dizodi::sim
