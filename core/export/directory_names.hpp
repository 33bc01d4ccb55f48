// The names one export gives to the entries it creates in one directory.
//
// Two clips, or two layers of one clip, may carry the same name, or names
// that become the same once made safe ("a/b" and "a_b"). Writing both into
// one directory would let the later frames overwrite the earlier ones, so
// the later of such a pair gets a numbered name of its own.
#pragma once

#include <set>
#include <string>

namespace kes {

class DirectoryNames {
public:
    // `wanted` (already a safe path component) when this export has not
    // given it out in this directory yet; otherwise the first of wanted_2,
    // wanted_3, ... not given out yet (the base cut, never inside a UTF-8
    // sequence, so that the whole name stays one component). The name
    // returned counts as given out from then on.
    std::string claim(const std::string& wanted);

private:
    std::set<std::string> given_;
};

}  // namespace kes
