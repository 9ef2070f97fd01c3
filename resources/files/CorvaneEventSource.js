/* CorvaneEventSource.js: an EventSource for browsers without one, over a streamed XMLHttpRequest.
   It reads the text/event-stream format (data, event, id and retry fields; lines of no field are ignored) and
   reconnects after the retry delay as a native EventSource does. */
(function (global) {
  "use strict";

  function EventSourcePolyfill(url, options) {
    this.url = url;
    this.withCredentials = !!(options && options.withCredentials);
    this.readyState = 0;
    this.onopen = null;
    this.onmessage = null;
    this.onerror = null;
    this._listeners = {};
    this._retry = 3000;
    this._lastId = "";
    this._connect();
  }
  EventSourcePolyfill.CONNECTING = 0;
  EventSourcePolyfill.OPEN = 1;
  EventSourcePolyfill.CLOSED = 2;

  var proto = EventSourcePolyfill.prototype;

  proto.addEventListener = function (type, fn) {
    (this._listeners[type] = this._listeners[type] || []).push(fn);
  };
  proto.removeEventListener = function (type, fn) {
    var list = this._listeners[type] || [];
    for (var i = 0; i < list.length; i++) if (list[i] === fn) { list.splice(i, 1); break; }
  };
  proto.dispatchEvent = function (e) {
    var handler = this["on" + e.type];
    if (typeof handler === "function") handler.call(this, e);
    var list = (this._listeners[e.type] || []).slice();
    for (var i = 0; i < list.length; i++) list[i].call(this, e);
  };
  proto.close = function () {
    this.readyState = 2;
    if (this._timer) clearTimeout(this._timer);
    if (this._xhr) { var x = this._xhr; this._xhr = null; x.onreadystatechange = null; x.abort(); }
  };

  proto._connect = function () {
    var self = this;
    var xhr = new XMLHttpRequest();
    var seen = 0;
    this._xhr = xhr;
    this._partial = "";
    this._data = "";
    this._type = "";
    xhr.open("GET", this.url, true);
    xhr.setRequestHeader("Accept", "text/event-stream");
    xhr.setRequestHeader("Cache-Control", "no-cache");
    if (this._lastId) xhr.setRequestHeader("Last-Event-ID", this._lastId);
    xhr.withCredentials = this.withCredentials;
    function take() {
      if (self._xhr !== xhr) return;
      if (xhr.readyState >= 3 && xhr.status === 200) {
        if (self.readyState === 0) {
          self.readyState = 1;
          self.dispatchEvent({ type: "open" });
        }
        var text = xhr.responseText || "";
        if (text.length > seen) {
          self._feed(text.substring(seen));
          seen = text.length;
        }
      }
      if (xhr.readyState === 4) self._lost(xhr.status === 200 || xhr.status === 0);
    }
    xhr.onreadystatechange = take;
    xhr.onprogress = take;
    xhr.send(null);
  };

  // The stream ended: reconnect after the delay, as a native EventSource does, unless it was refused.
  proto._lost = function (again) {
    var self = this;
    if (this.readyState === 2) return;
    this._xhr = null;
    this.readyState = again ? 0 : 2;
    this.dispatchEvent({ type: "error" });
    if (again) this._timer = setTimeout(function () { if (self.readyState === 0) self._connect(); }, this._retry);
  };

  proto._feed = function (chunk) {
    var buf = this._partial + chunk;
    var start = 0;
    for (var i = 0; i < buf.length; i++) {
      var c = buf.charAt(i);
      if (c !== "\n" && c !== "\r") continue;
      // A CR at the very end may be half of a CR LF: wait for the next chunk.
      if (c === "\r" && i + 1 === buf.length) break;
      this._line(buf.substring(start, i));
      if (c === "\r" && buf.charAt(i + 1) === "\n") i++;
      start = i + 1;
    }
    this._partial = buf.substring(start);
  };

  proto._line = function (line) {
    if (line === "") {
      // End of an event: an event without data is not dispatched.
      if (this._data !== "") {
        var data = this._data.charAt(this._data.length - 1) === "\n" ? this._data.slice(0, -1) : this._data;
        this.dispatchEvent({ type: this._type || "message", data: data, lastEventId: this._lastId, origin: "" });
      }
      this._data = "";
      this._type = "";
      return;
    }
    if (line.charAt(0) === ":") return;
    var colon = line.indexOf(":");
    var field = colon < 0 ? line : line.substring(0, colon);
    var value = colon < 0 ? "" : line.substring(colon + 1);
    if (value.charAt(0) === " ") value = value.substring(1);
    if (field === "data") this._data += value + "\n";
    else if (field === "event") this._type = value;
    else if (field === "id") this._lastId = value;
    else if (field === "retry" && /^\d+$/.test(value)) this._retry = parseInt(value, 10);
  };

  // Always reachable by its own name (a page may choose it); the browser's own EventSource is kept when it has one.
  global.CorvaneEventSource = EventSourcePolyfill;
  if (!global.EventSource) global.EventSource = EventSourcePolyfill;
})(typeof window !== "undefined" ? window : this);
