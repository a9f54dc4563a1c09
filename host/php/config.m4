dnl The zarp extension, built against libzarp found with pkg-config (zarp.pc of
dnl an installed library, or of a staged install of a build tree: set
dnl PKG_CONFIG_PATH to its lib/pkgconfig directory).
PHP_ARG_ENABLE([zarp],
  [whether to enable the zarp protection extension],
  [AS_HELP_STRING([--enable-zarp], [Enable the zarp protection extension])],
  [no])

if test "$PHP_ZARP" != "no"; then
  if test "$PHP_THREAD_SAFETY" = "yes"; then
    AC_MSG_ERROR([the zarp extension supports non-thread-safe PHP only: libzarp keeps process-wide state used from one thread, and this PHP is built thread-safe (ZTS)])
  fi
  PKG_CHECK_MODULES([ZARP], [zarp])
  PHP_EVAL_INCLINE([$ZARP_CFLAGS])
  PHP_EVAL_LIBLINE([$ZARP_LIBS], [ZARP_SHARED_LIBADD])
  PHP_SUBST([ZARP_SHARED_LIBADD])
  PHP_NEW_EXTENSION([zarp], [zarp.c zarp_hooks.c zarp_compile.c zarp_log.c], [$ext_shared],, [-std=gnu11 -Wall -Wextra -Wno-unused-parameter])
fi
