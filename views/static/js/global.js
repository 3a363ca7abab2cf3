/* Helpers shared by the page scripts: sign-in page detection, cookies,
 * status colours, task text, time and duration display, run progress. */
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

  // RFC 3339 as the service writes times: a fraction of any length or none,
  // "Z" or an offset.
  var rfc3339 = /^(\d{4})-(\d\d)-(\d\d)[Tt ](\d\d):(\d\d):(\d\d)(\.\d+)?([Zz]|([+-])(\d\d):(\d\d))$/;

  // The instant of an RFC 3339 text as a Date; null when it is not one or
  // is the zero time (year 1) of a run that has not started.
  vl.parseTime = function (text) {
    var m = rfc3339.exec(String(text || ''));
    if (!m || Number(m[1]) <= 1) return null;
    var ms = Number(((m[7] || '.') + '000').substring(1, 4));
    var utc = Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]), Number(m[4]), Number(m[5]), Number(m[6]), ms);
    if (m[9]) utc -= (m[9] === '-' ? -1 : 1) * (Number(m[10]) * 60 + Number(m[11])) * 60000;
    var d = new Date(utc);
    return isNaN(d.getTime()) ? null : d;
  };

  // Local time as yyyy-mm-ddThh:mm:ss; empty for the zero time and for
  // anything that is not a time.
  vl.formatTime = function (text) {
    var d = vl.parseTime(text);
    if (!d) return '';
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + 'T' +
      two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
  };

  // hh:mm:ss, with whole days in front ("1d 02:03:04") from 24 hours on;
  // under one second also two fraction digits. Both pages show a run's
  // duration through this, from its "time"."runtimeSeconds".
  vl.formatDuration = function (seconds) {
    seconds = Number(seconds);
    if (!isFinite(seconds) || seconds < 0) seconds = 0;
    var whole = Math.floor(seconds);
    var days = Math.floor(whole / 86400);
    var text = (days > 0 ? days + 'd ' : '') + two(Math.floor(whole / 3600) % 24) + ':' +
      two(Math.floor(whole / 60) % 60) + ':' + two(whole % 60);
    if (seconds > 0 && seconds < 1) text += '.' + two(Math.floor(seconds * 100));
    return text;
  };

  // A run's progress as its counters show it, in whole per cent: the items
  // handled by the four tasks after gathering over their items; 0 while
  // gathering or with nothing to do. Unlike "percentComplete", which a run
  // that failed reports as 100, this is what was actually done.
  vl.runProgress = function (run) {
    var tasks = (run && run.syncTasks) || {};
    var gather = tasks.gatherData || {};
    if ((Number(gather.processedItems) || 0) !== (Number(gather.items) || 0)) return 0;
    var done = 0;
    var total = 0;
    ['addUpdateUsers', 'deleteUsers', 'addUpdateGroups', 'deleteGroups'].forEach(function (name) {
      var t = tasks[name] || {};
      done += Number(t.processedItems) || 0;
      total += Number(t.items) || 0;
    });
    return total > 0 ? Math.max(0, Math.min(100, Math.round(done * 100 / total))) : 0;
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

  // What a run did to objects (its "counts"), as labelled figures. A failed
  // figure above zero links to `failedHref` (the run's details view).
  vl.runCounts = function (counts, failedHref) {
    counts = counts || {};
    var $list = $('<span class="run-counts"></span>');
    [['created', 'Created'], ['updated', 'Updated'], ['unchanged', 'Unchanged'], ['deleted', 'Deleted'],
      ['suspended', 'Suspended'], ['held', 'Held'], ['failed', 'Failed']].forEach(function (kv) {
      var n = Number(counts[kv[0]]) || 0;
      var $item = $('<span class="run-count"></span>').attr('data-count', kv[0]).text(kv[1] + ' ');
      var $n;
      if (kv[0] === 'failed' && n > 0 && failedHref) {
        $n = $('<a class="failed-link text-danger font-weight-bold" title="The run\'s details: which objects failed, and why"></a>').attr('href', failedHref);
      } else {
        $n = $('<strong></strong>');
        if (kv[0] === 'held' && n > 0) $n.addClass('text-warning');
      }
      $list.append($item.append($n.text(String(n))));
    });
    return $list;
  };

  $(function () {
    if ($.fn.tooltip) $('[data-toggle="tooltip"]').tooltip({ delay: { show: 500, hide: 100 } });
  });
}(window, jQuery));
