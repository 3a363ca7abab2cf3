/* Helpers shared by the page scripts: sign-in page detection, cookies,
 * status colours, task text and time display. */
(function (window, $) {
  'use strict';

  var vl = window.vl = window.vl || {};

  // An answer that is text holding the sign-in form is the sign-in page: the
  // session has ended and the request was sent on to "/login".
  vl.isSignInPage = function (answer) {
    return typeof answer === 'string' && answer.indexOf('action="/auth"') !== -1;
  };
  vl.toSignIn = function () { window.location.assign('/login'); };

  vl.readCookie = function (name) {
    var parts = document.cookie ? document.cookie.split(';') : [];
    for (var i = 0; i < parts.length; i++) {
      var p = parts[i].replace(/^\s+/, '');
      var eq = p.indexOf('=');
      if (eq > 0 && p.substring(0, eq) === name) {
        var v = p.substring(eq + 1);
        if (v.length >= 2 && v.charAt(0) === '"' && v.charAt(v.length - 1) === '"') v = v.substring(1, v.length - 1);
        return v;
      }
    }
    return null;
  };

  vl.statusColour = function (status) {
    switch (status) {
      case 'Success': case 'Complete': return 'success';
      case 'Failed': return 'danger';
      case 'Failures': return 'warning';
      case 'Running': case 'Starting': return 'primary';
      case 'Not Started': return 'secondary';
      default: return 'info';
    }
  };

  // Replaces every badge-* / bg-* colour class of $el by the status colour.
  vl.setColour = function ($el, prefix, status) {
    var keep = ($el.attr('class') || '').split(/\s+/).filter(function (c) {
      return c && c.indexOf(prefix + '-') !== 0;
    });
    keep.push(prefix + '-' + vl.statusColour(status));
    $el.attr('class', keep.join(' '));
  };

  vl.messages = function (list) { return Array.isArray(list) ? list : []; };

  // "3 of 10 processed", then each status message on a line of its own.
  vl.taskText = function (task) {
    if (!task) return '';
    var text = (task.processedItems || 0) + ' of ' + (task.items || 0) + ' processed';
    vl.messages(task.statusMessage).forEach(function (m) { text += '\n' + m; });
    return text;
  };

  vl.lastMessage = function (task) {
    var list = vl.messages(task && task.statusMessage);
    return list.length ? list[list.length - 1] : '';
  };

  function two(n) { return (n < 10 ? '0' : '') + n; }

  // Local time as yyyy-mm-ddThh:mm:ss; empty for a time whose milliseconds
  // are exactly 0 (the zero time of a run that has not started).
  vl.formatTime = function (text) {
    if (!text) return '';
    var d = new Date(text);
    var ms = d.getTime();
    if (isNaN(ms) || ms % 1000 === 0) return '';
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + 'T' +
      two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  };

  // hh:mm:ss (hours wrap after 24); under one second also two fraction digits.
  vl.formatDuration = function (seconds) {
    seconds = Number(seconds) || 0;
    var whole = Math.floor(seconds);
    var text = two(Math.floor(whole / 3600) % 24) + ':' + two(Math.floor(whole / 60) % 60) + ':' + two(whole % 60);
    if (seconds > 0 && seconds < 1) {
      var frac = Math.floor(seconds * 100);
      text += '.' + two(frac);
    }
    return text;
  };

  // A badge element with the given colour and text (text set as text).
  vl.badge = function (colour, text) {
    return $('<span class="badge"></span>').addClass('badge-' + colour).text(text);
  };

  // The error text of a failed JSON call: its "error" member, else null.
  vl.errorOf = function (xhr) {
    try {
      var body = JSON.parse(xhr.responseText);
      if (body && typeof body === 'object' && body.error !== undefined) return String(body.error);
    } catch (e) { /* not JSON */ }
    return null;
  };

  $(function () {
    if ($.fn.tooltip) $('[data-toggle="tooltip"]').tooltip({ delay: { show: 500, hide: 100 } });
  });
}(window, jQuery));
