# obgw-client serve between real players (ffprobe, ffmpeg, mpv, curl) and
# minidlna with a library made by ffmpeg, all on loopback through the real
# obgw: Range reads, rewritten Browse answers and descriptions, playlists,
# parallel requests, a lapsed session, gateway restarts and the logout at
# SIGINT/SIGTERM. Skipped, with the reason, where those tools cannot run.
add_test(NAME integration_client_serve
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_client_serve.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_client_serve PROPERTIES LABELS integration TIMEOUT 600)

# The web page of obgw-client serve in headless Chromium (DevTools over a pipe) in front of the same minidlna and
# gateway: browse, play and seek a WebM, a picture, search, the back button, the gateway's absence in words.
# Screenshots go to test-artifacts/serve-page/. Skipped, with the reason, where Chromium cannot run.
add_test(NAME integration_client_serve_page
         COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/integration/test_client_serve_page.py --bin ${CMAKE_BINARY_DIR}/bin)
set_tests_properties(integration_client_serve_page PROPERTIES LABELS integration TIMEOUT 600)
