# Spectral family: block-FFT enhancement and the spectral preprocessor, the
# block feature map and its template 'M', the spectral extractor and the
# alignment features of two spectral templates.
# The gain tables are generated:
#   python3 tools/gen_fft_gain_tables.py > algo/families/spectral_gain_tables.cpp
# Programs that reach these functions link the image modules they call
# (imk_filters, imk_orientation, imk_quality, imk_images) and, for the
# alignment features, qmx_spectral_match: the static library cannot link
# object modules that stand on it.
target_sources(algo_extract PRIVATE
  spectral_enhance.cpp
  spectral_gain_tables.cpp
  spectral_preprocess.cpp
  fourier_map.cpp
  fourier_extract.cpp
  fourier_align.cpp)
# spectral_align.h speaks in the spectral matcher's pose (formats_matchers/qmx_fourier_match.h).
# The block correlation and the window loops are written to be vectorised;
# gcc's -O2 cost model would leave them scalar.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set_source_files_properties(fourier_align.cpp fourier_extract.cpp PROPERTIES COMPILE_OPTIONS -fvect-cost-model=dynamic)
endif()
