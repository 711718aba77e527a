// The page-side operations: only those the pages use are open, for "main" and the launcher's
// own pages only; the URL opener's scope.
#include <gtest/gtest.h>

#include "shell/permissions.hpp"

using shell::permissions::Caller;
using shell::permissions::decide;
using shell::permissions::opener_scope_allows;

// Tests two separate checks: decide matches an operation name and its caller against the grants,
// and opener_scope_allows judges a URL by how it begins. decide yields an operation only if the
// window is "main" and the page is the launcher's own; otherwise it gives a refusal text.
TEST(Permissions, OpenOperationsForMainOnly) {
  for (const auto& g : shell::permissions::grants()) {
    EXPECT_TRUE(decide(g.name, Caller{"main", true}).operation.has_value()) << g.name;
    EXPECT_FALSE(decide(g.name, Caller{"other", true}).operation.has_value()) << g.name;
    EXPECT_FALSE(decide(g.name, Caller{"main", false}).operation.has_value()) << g.name;
  }
  // The loop would accept any new grant, so the fixed number makes an addition fail here until it
  // is changed too.
  EXPECT_EQ(shell::permissions::grants().size(), 13u);
}

TEST(Permissions, EverythingElseStaysClosed) {
  // Operations a page could ask for that the pages never use.
  for (const char* name : {"window.setSize", "window.setPosition", "window.center", "window.setFocus",
                           "window.unminimize", "window.maximize", "window.show", "app.hide", "app.setTheme",
                           "opener.openPath", "opener.revealItemInDir", "tray.new", "menu.new", "updater.check",
                           "autostart.enable", "window-state.save", "Window.minimize", "window.minimize ", ""}) {
    // The caller is the permitted one, so only the name can cause the refusal. Names are compared
    // exactly, capitals and trailing spaces included.
    auto d = decide(name, Caller{"main", true});
    EXPECT_FALSE(d.operation.has_value()) << name;
    EXPECT_NE(d.refusal.find("not allowed"), std::string::npos) << name;
  }
}

TEST(Permissions, OpenerScope) {
  for (const char* url :
       {"https://lunvar.fr/register", "http://localhost:3000/x", "mailto:support@lunvar.fr", "tel:+33100000000"})
    EXPECT_TRUE(opener_scope_allows(url)) << url;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://host/", "http:/x", "smb://host/share",
                          "/home/user", "data:text/html,x", "HTTPS://lunvar.fr", ""})
    EXPECT_FALSE(opener_scope_allows(url)) << url;
}
