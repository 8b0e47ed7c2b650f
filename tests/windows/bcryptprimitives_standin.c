/* ProcessPrng for Wine 8.0, which lacks it: the system's preferred generator fills the
 * buffer. Test set-up only. */
#include <windows.h>
/* (after windows.h) */
#include <bcrypt.h>

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    ULONG chunk = size > 0x40000000 ? 0x40000000 : (ULONG)size;
    if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, data, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      return FALSE;
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}
