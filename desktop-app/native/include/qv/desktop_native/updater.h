#ifndef QV_DESK_UPDATER_H
#define QV_DESK_UPDATER_H

/* The glue around the app-update framework in the bundle's Contents/Frameworks. Main thread
 * only. Returned texts are freed with qv_desk_free. */

#ifdef __cplusplus
extern "C" {
#endif

/* 0 started now or earlier; 1 no framework in the bundle; 2 the framework did not load; 3 its
 * standard updater controller is missing or none was made. */
int qv_updater_start(void);
/* 1 when not started; else 0 after a user-initiated check (the framework's window). */
int qv_updater_check(void);
/* "no updater", or "feed …, automatic checks on|off every N s, last check …". */
char* qv_updater_describe(void);
/* 1 when not started; 2 when the app has no app menu; 0 once the item has the title. */
int qv_updater_app_menu_item(const char* title);
/* 1 when no update was recorded; else 0 with fresh copies of both versions. */
int qv_updater_pending(char** display_version, char** version);
/* The bundle's CFBundleVersion, or "" (never NULL). */
char* qv_app_build(void);

#ifdef __cplusplus
}
#endif

#endif
