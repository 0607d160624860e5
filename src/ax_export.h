/* Marks the plain helpers that the extension modules call: the default visibility of the
 * build is hidden. */
#ifndef AX_EXPORT_H
#define AX_EXPORT_H

#ifndef AX_EXPORT
#define AX_EXPORT __attribute__((visibility("default")))
#endif

#endif /* AX_EXPORT_H */
