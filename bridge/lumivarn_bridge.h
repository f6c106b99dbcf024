/* The bridge's C interface: the core reaches capture, the virtual-camera feed,
 * the camera installer, the self-test and the updater only through these.
 *
 * Texts passed in are NUL-terminated UTF-8, read only during the call.
 * A returned char* is a heap text: a fresh NUL-terminated UTF-8 copy that the
 * caller releases with lv_free once it has copied it (null only when memory
 * for the copy could not be had). JSON texts are compact objects; one that
 * cannot be written is "{}". */
#ifndef LUMIVARN_BRIDGE_H
#define LUMIVARN_BRIDGE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Releases a heap text; null is accepted. */
void lv_free(char* text);

/* Camera permission: 0 not determined, 1 restricted, 2 denied, 3 authorized. */
int32_t lv_camera_auth(void);
void lv_camera_request(void);
/* CameraList: {"cameras": [...], "default": "...", "fps60": [...]} */
char* lv_cameras_json(void);

/* Stops any current capture, then captures the named camera ("" = automatic
 * choice) into camera.bin at `path`; fps 60 asks for 60 fps. True when the
 * webcam runs. */
bool lv_capture_start(const char* name, const char* path, int32_t fps);
void lv_capture_stop(void);

/* Starts the virtual-camera feed from frames.bin once; later calls do nothing. */
void lv_bridge_start(const char* frames_path);

/* SystemStatus JSON. */
char* lv_status_json(void);

void lv_install_camera(void);
void lv_check_camera(void);
void lv_open_camera_settings(void);

/* Camera self-test: writes the picture to `png_path`; the result line is read
 * back with lv_selftest_result ("" before any run, "running" during one). */
void lv_selftest_start(const char* png_path);
char* lv_selftest_result(void);

void lv_update_check(void);
void lv_update_install(void);
/* UpdateStatus JSON. */
char* lv_update_status(void);

/* True when the application is being moved and relaunched: quit at once. */
bool lv_move_to_applications(void);

#ifdef __cplusplus
}
#endif

#endif /* LUMIVARN_BRIDGE_H */
