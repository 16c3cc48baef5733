# The tarro keypoint family: extraction, template 'O' and its matcher. They
# stand on the algorithm objects (context, images, templates, transforms) and
# the image filters: programs that use them link algo_core and the image
# modules (imk_filters, imk_images) as well.
target_sources(algo_extract PRIVATE
  tarro_template.cpp
  tarro_match.cpp
  tarro_extract.cpp)
