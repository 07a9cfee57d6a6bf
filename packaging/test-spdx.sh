#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# scripts/spdx on a scratch tree that is no git checkout: --check names the files without the
# tag and fails; a run adds the tag in each file's own comment style (after a "#!" or
# "#compdef" line), keeps the executable bit, leaves other files alone and changes nothing on a
# second run; then --check passes.
# Usage: test-spdx.sh SPDX_SCRIPT
set -euo pipefail
spdx=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failures=0
check() { # check WHAT: a condition as the remaining arguments
    local what=$1
    shift
    if "$@"; then echo "ok   $what"; else echo "FAIL $what"; failures=$((failures + 1)); fi
}

mkdir -p "$tree/engine" "$tree/scripts" "$tree/completions/zsh" "$tree/fuzz/corpus/x" \
    "$tree/build/engine" "$tree/docs"
printf '#include <a.h>\n' >"$tree/engine/a.cpp"
printf '#pragma once\n' >"$tree/engine/a.h"
printf '// SPDX-License-Identifier: GPL-3.0-or-later\nint x;\n' >"$tree/engine/tagged.cpp"
printf 'add_library(a a.cpp)\n' >"$tree/engine/CMakeLists.txt"
printf '#!/usr/bin/env bash\necho hi\n' >"$tree/scripts/run"
chmod +x "$tree/scripts/run"
printf '#compdef prog\n_arguments\n' >"$tree/completions/zsh/_prog"
printf 'not source\n' >"$tree/fuzz/corpus/x/0a1b"
printf '#include <b.h>\n' >"$tree/build/engine/generated.cpp"
printf '# Title\n' >"$tree/docs/guide.md"

listed=$("$spdx" --check --root "$tree" 2>/dev/null) && status=0 || status=$?
check "--check fails when a file lacks the tag" test "$status" -ne 0
expected=$'completions/zsh/_prog\nengine/CMakeLists.txt\nengine/a.cpp\nengine/a.h\nscripts/run'
check "--check names exactly the source files without it" test "$listed" = "$expected"

"$spdx" --root "$tree" >/dev/null
tag="SPDX-License-Identifier: GPL-3.0-or-later"
check "C++ comment on the first line" test "$(head -1 "$tree/engine/a.cpp")" = "// $tag"
check "the rest of the file follows" test "$(sed -n 2p "$tree/engine/a.cpp")" = "#include <a.h>"
check "CMake comment" test "$(head -1 "$tree/engine/CMakeLists.txt")" = "# $tag"
check "after the #! line" test "$(sed -n 2p "$tree/scripts/run")" = "# $tag"
check "the #! line stays first" test "$(head -1 "$tree/scripts/run")" = "#!/usr/bin/env bash"
check "still executable" test -x "$tree/scripts/run"
check "after the #compdef line" test "$(sed -n 2p "$tree/completions/zsh/_prog")" = "# $tag"
check "a tagged file is not tagged twice" test "$(grep -c SPDX "$tree/engine/tagged.cpp")" = 1
check "corpora are left alone" test "$(cat "$tree/fuzz/corpus/x/0a1b")" = "not source"
check "build folders are left alone" test "$(head -1 "$tree/build/engine/generated.cpp")" = "#include <b.h>"
check "documents are left alone" test "$(head -1 "$tree/docs/guide.md")" = "# Title"
check "a second run changes nothing" test -z "$("$spdx" --root "$tree")"
check "--check passes" "$spdx" --check --root "$tree"

exit $((failures > 0))
