# The desktop app as a bundle in the build tree:
#   <build>/desktop-app/QuorvelVPN.app/Contents/MacOS/desktop-app   the executable
#   <build>/desktop-app/QuorvelVPN.app/Contents/Info.plist           identity and versions
#   <build>/desktop-app/QuorvelVPN.app/Contents/Resources/           icons and desktop entry
# Tests find the executable as $<TARGET_FILE:desktop-app> or in the cache variable
# QV_DESKTOP_APP_EXECUTABLE. `cmake --install` puts the bundle under QV_INSTALL_APP_DIR
# (/opt/quorvel-vpn) and its desktop entry under <prefix>/share/applications.
set(QV_BUILD_NUMBER "1" CACHE STRING "The desktop app's build number (CFBundleVersion)")
set(QV_INSTALL_APP_DIR "/opt/quorvel-vpn" CACHE PATH "Where cmake --install puts the app's bundle")

# The short version is the brand's.
file(STRINGS ${PROJECT_SOURCE_DIR}/libs/brand/include/qv/brand/brand.hpp qv_brand_version
  REGEX "kVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*kVersion = \"([^\"]+)\".*" "\\1" QV_APP_SHORT_VERSION "${qv_brand_version}")

set(QV_DESKTOP_APP_BUNDLE ${CMAKE_BINARY_DIR}/desktop-app/QuorvelVPN.app)
set(QV_DESKTOP_APP_EXECUTABLE ${QV_DESKTOP_APP_BUNDLE}/Contents/MacOS/desktop-app
  CACHE INTERNAL "The bundle's desktop-app executable")

add_executable(desktop-app main.cpp)
target_link_libraries(desktop-app PRIVATE qv_desktop_shell qv_app_config)
qv_warnings(desktop-app)
set_target_properties(desktop-app PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${QV_DESKTOP_APP_BUNDLE}/Contents/MacOS)

configure_file(${CMAKE_CURRENT_SOURCE_DIR}/data/Info.plist.in
  ${QV_DESKTOP_APP_BUNDLE}/Contents/Info.plist @ONLY)
file(MAKE_DIRECTORY ${QV_DESKTOP_APP_BUNDLE}/Contents/Resources)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/app-config/icons/128x128.png
  ${QV_DESKTOP_APP_BUNDLE}/Contents/Resources/com.bransk.quorvel.direct.png COPYONLY)
# The menu-bar icon: monochrome, as panels tint it.
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/data/quorvel-tray.png
  ${QV_DESKTOP_APP_BUNDLE}/Contents/Resources/quorvel-tray.png COPYONLY)

# The browser proxy's bundle inside the app: its Info.plist names the version the app carries,
# the one its daemon (installed beside it) reports while it runs.
set(qv_browser_proxy_bundle
  Contents/Library/SystemExtensions/com.bransk.quorvel.direct.browser-proxy.systemextension/Contents)
file(WRITE ${QV_DESKTOP_APP_BUNDLE}/${qv_browser_proxy_bundle}/Info.plist
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
  "<plist version=\"1.0\"><dict>"
  "<key>CFBundleIdentifier</key><string>com.bransk.quorvel.direct.browser-proxy</string>"
  "<key>CFBundleExecutable</key><string>browser-proxy</string>"
  "<key>CFBundleShortVersionString</key><string>${QV_APP_SHORT_VERSION}</string>"
  "<key>CFBundleVersion</key><string>${QV_APP_SHORT_VERSION}</string>"
  "</dict></plist>\n")

# The desktop entry with Exec naming a bundle's executable.
file(READ ${CMAKE_CURRENT_SOURCE_DIR}/data/com.bransk.quorvel.direct.desktop qv_desktop_entry)
function(qv_desktop_entry_for executable out)
  string(REPLACE "Exec=desktop-app " "Exec=${executable} " entry "${qv_desktop_entry}")
  file(CONFIGURE OUTPUT ${out} CONTENT "${entry}")
endfunction()
qv_desktop_entry_for(${QV_DESKTOP_APP_EXECUTABLE}
  ${QV_DESKTOP_APP_BUNDLE}/Contents/Resources/com.bransk.quorvel.direct.desktop)
qv_desktop_entry_for(${QV_INSTALL_APP_DIR}/QuorvelVPN.app/Contents/MacOS/desktop-app
  ${CMAKE_CURRENT_BINARY_DIR}/install/com.bransk.quorvel.direct.desktop)

set(qv_installed_bundle ${QV_INSTALL_APP_DIR}/QuorvelVPN.app)
install(TARGETS desktop-app RUNTIME DESTINATION ${qv_installed_bundle}/Contents/MacOS)
install(FILES ${QV_DESKTOP_APP_BUNDLE}/Contents/Info.plist
  DESTINATION ${qv_installed_bundle}/Contents)
install(FILES ${QV_DESKTOP_APP_BUNDLE}/${qv_browser_proxy_bundle}/Info.plist
  DESTINATION ${qv_installed_bundle}/${qv_browser_proxy_bundle})
install(FILES ${QV_DESKTOP_APP_BUNDLE}/Contents/Resources/com.bransk.quorvel.direct.png
  ${QV_DESKTOP_APP_BUNDLE}/Contents/Resources/quorvel-tray.png DESTINATION ${qv_installed_bundle}/Contents/Resources)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/install/com.bransk.quorvel.direct.desktop
  DESTINATION share/applications)
install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/app-config/icons/128x128.png
  DESTINATION share/icons/hicolor/128x128/apps RENAME com.bransk.quorvel.direct.png)

# The update framework and its installer, only in a build that names the release key.
if(QV_UPDATE_PUBLIC_KEY)
  set(qv_update_framework_dir ${QV_DESKTOP_APP_BUNDLE}/Contents/Frameworks/QuorvelUpdate.framework)
  add_custom_command(TARGET desktop-app POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${qv_update_framework_dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:QuorvelUpdate>
      $<TARGET_FILE:qv-autoupdate> ${qv_update_framework_dir}
    VERBATIM)
  add_dependencies(desktop-app QuorvelUpdate qv-autoupdate)
  install(FILES $<TARGET_FILE:QuorvelUpdate>
    DESTINATION ${qv_installed_bundle}/Contents/Frameworks/QuorvelUpdate.framework)
  install(PROGRAMS $<TARGET_FILE:qv-autoupdate>
    DESTINATION ${qv_installed_bundle}/Contents/Frameworks/QuorvelUpdate.framework)
endif()
