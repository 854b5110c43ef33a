# Sourced by the build scripts once `root` names the checkout. Every compile of their builds goes
# through ccache, set so that a checkout in another folder finds what an earlier build of the same
# sources compiled there. Leaves `cache_options`, the configure options that do it.
#
# - base_dir: absolute paths below the checkout (sources, include folders, outputs) are rewritten
#   relative to the build folder, the same text in every checkout;
# - -ffile-prefix-map: debug information and __FILE__ name the checkout ".", so an object made in
#   one checkout is the object the compiler makes in another (ccache then leaves the build folder
#   out of its key as well);
# - compiler_check=content: a compiler reinstalled unchanged still hits;
# - max_size: the cache stays bounded; a full run of scripts/test adds about 1 GB.
cache_options=("-DCMAKE_C_FLAGS=-ffile-prefix-map=$root=." "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$root=.")
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root"
  export CCACHE_COMPILERCHECK=content
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
  cache_options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
