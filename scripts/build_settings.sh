# Sourced by the build scripts once `root` names the checkout: the configure options that every
# build they make shares, left in `build_options`.
#
# Every compile goes through ccache, set so that a checkout in another folder finds what an
# earlier build of the same sources compiled there:
# - base_dir: absolute paths below the checkout (sources, include folders, outputs) are rewritten
#   relative to the build folder, the same text in every checkout;
# - -ffile-prefix-map: debug information and __FILE__ name the checkout ".", so an object made in
#   one checkout is the object the compiler makes in another (ccache then leaves the build folder
#   out of its key as well);
# - compiler_check=content: a compiler reinstalled unchanged still hits;
# - max_size: the cache stays bounded; a full run of scripts/test adds about 1 GB.
# Programs and libraries are linked by lld, which links a sanitizer test suite in a quarter of
# the time the default linker takes.
build_options=("-DCMAKE_C_FLAGS=-ffile-prefix-map=$root=." "-DCMAKE_CXX_FLAGS=-ffile-prefix-map=$root=.")
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root"
  export CCACHE_COMPILERCHECK=content
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
  build_options+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if command -v ld.lld >/dev/null; then
  build_options+=(-DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld
                  -DCMAKE_MODULE_LINKER_FLAGS=-fuse-ld=lld)
fi
