# Sourced by the build scripts: one compiler cache for every build tree.
# Paths are made relative to the checkout, so several trees and checkouts
# share the cached objects.
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true
