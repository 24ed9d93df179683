# One warning set for the whole tree; CI builds with KORVAN_WERROR=ON.
add_compile_options(
  -Wall -Wextra -Wshadow=local -Wformat=2 -Wundef
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
  $<$<COMPILE_LANGUAGE:CXX>:-Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:C>:-Wno-missing-field-initializers>
)
if(KORVAN_WERROR)
  add_compile_options(-Werror)
endif()
# The manager's code never throws; tests and tools may use the standard library freely.
