/* EventSource for browsers without one: polls the stream address, reads the
 * growing answer and cuts it into events at empty lines. Each request is
 * aborted after 50 seconds and asked again after 500 ms (or the last
 * "retry" value). */
(function (window) {
  'use strict';
  if (window.EventSource) return;

  function PollingEventSource(url) {
    this.url = url;
    this.readyState = 0;  // CONNECTING
    this.onopen = null;
    this.onmessage = null;
    this.onerror = null;
    this.lastEventId = '';
    this.retry = 500;
    this.listeners = {};
    this.xhr = null;
    this.timer = null;
    this.open();
  }

  PollingEventSource.CONNECTING = 0;
  PollingEventSource.OPEN = 1;
  PollingEventSource.CLOSED = 2;

  PollingEventSource.prototype.addEventListener = function (type, fn) {
    (this.listeners[type] = this.listeners[type] || []).push(fn);
  };
  PollingEventSource.prototype.removeEventListener = function (type, fn) {
    var list = this.listeners[type] || [];
    var i = list.indexOf(fn);
    if (i >= 0) list.splice(i, 1);
  };

  PollingEventSource.prototype.dispatch = function (type, event) {
    var handler = this['on' + type];
    if (typeof handler === 'function') handler.call(this, event);
    (this.listeners[type] || []).slice().forEach(function (fn) { fn.call(this, event); }, this);
  };

  PollingEventSource.prototype.open = function () {
    var self = this;
    if (self.readyState === 2) return;
    var xhr = new XMLHttpRequest();
    var seen = 0;
    var buffer = '';
    var data = [];
    var type = '';
    self.xhr = xhr;
    xhr.open('GET', self.url, true);
    xhr.setRequestHeader('Accept', 'text/event-stream');
    xhr.setRequestHeader('Cache-Control', 'no-cache');
    xhr.setRequestHeader('X-Requested-With', 'XMLHttpRequest');
    if (self.lastEventId) xhr.setRequestHeader('Last-Event-ID', self.lastEventId);

    function take() {
      var text = xhr.responseText || '';
      buffer += text.substring(seen);
      seen = text.length;
      var lines = buffer.split(/\r\n|\r|\n/);
      buffer = lines.pop();
      lines.forEach(function (line) {
        if (line === '') {
          if (data.length) {
            self.dispatch(type || 'message', { type: type || 'message', data: data.join('\n'), lastEventId: self.lastEventId, origin: '' });
          }
          data = [];
          type = '';
          return;
        }
        if (line.charAt(0) === ':') return;
        var colon = line.indexOf(':');
        var field = colon < 0 ? line : line.substring(0, colon);
        var value = colon < 0 ? '' : line.substring(colon + 1).replace(/^ /, '');
        if (field === 'data') data.push(value);
        else if (field === 'event') type = value;
        else if (field === 'id') self.lastEventId = value;
        else if (field === 'retry' && /^\d+$/.test(value)) self.retry = parseInt(value, 10);
      });
    }

    xhr.onreadystatechange = function () {
      if (xhr.readyState === 2 && xhr.status === 200 && self.readyState === 0) {
        self.readyState = 1;
        self.dispatch('open', { type: 'open' });
      }
      if (xhr.readyState >= 3) take();
      if (xhr.readyState === 4) {
        clearTimeout(abortTimer);
        if (xhr.status !== 200) self.dispatch('error', { type: 'error' });
        if (self.readyState !== 2) {
          self.readyState = 0;
          self.timer = setTimeout(function () { self.open(); }, self.retry);
        }
      }
    };
    var abortTimer = setTimeout(function () { xhr.abort(); }, 50000);
    xhr.send(null);
  };

  PollingEventSource.prototype.close = function () {
    this.readyState = 2;
    clearTimeout(this.timer);
    if (this.xhr) this.xhr.abort();
  };

  window.EventSource = PollingEventSource;
}(window));
