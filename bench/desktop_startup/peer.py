# The peer: the shortest program that shows a page in a WebKitGTK window. It composites on
# the CPU as the desktop's window host does (hardware acceleration "never"), so that both
# draw the same way; PEER_GL=1 leaves WebKit's default (GL, software GL under Xvfb).
import os
import sys

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2  # noqa: E402

window = Gtk.Window(title="Brimlet")
window.set_default_size(1200, 820)
view = WebKit2.WebView()
if os.environ.get("PEER_GL") != "1":
    view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
view.load_uri(sys.argv[1])
window.add(view)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
