# One interface target that every project target links: language level, warnings and
# the Qt defines that keep string handling and signal connections explicit.
add_library(shopshell_common_config INTERFACE)
target_compile_features(shopshell_common_config INTERFACE cxx_std_20)
target_compile_options(shopshell_common_config INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
    -Wformat=2 -Wimplicit-fallthrough)
if(SHOPSHELL_WERROR)
    target_compile_options(shopshell_common_config INTERFACE -Werror)
endif()
target_compile_definitions(shopshell_common_config INTERFACE
    QT_NO_CAST_FROM_ASCII
    QT_NO_CAST_TO_ASCII
    QT_NO_CAST_FROM_BYTEARRAY
    QT_NO_URL_CAST_FROM_STRING
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT
    QT_NO_FOREACH
    QT_NO_KEYWORDS
    QT_USE_QSTRINGBUILDER)
if(SHOPSHELL_SANITIZE)
    target_compile_options(shopshell_common_config INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    target_link_options(shopshell_common_config INTERFACE -fsanitize=address,undefined)
endif()
