/* CorvaneFlash.js: the Flash transport's place in Corvane.js. Browsers no longer run Flash and no movie is
   shipped, so this transport reports itself unavailable and the client library moves on to the next one. */
(function (global) {
  "use strict";
  var transports = (global.CorvaneTransports = global.CorvaneTransports || {});
  transports.flash = {
    name: "flash",
    movie: "/WebSocketMain.swf",
    available: function () { return false; },
    reason: "Flash is not available in this browser"
  };
})(typeof window !== "undefined" ? window : this);
