/* Clear-cache page: asks first (what a clear forgets), then clears the cache
 * and shows the new counts. */
(function (window, $) {
  'use strict';
  var vl = window.vl;
  var unknown = 'Unknown error occured.  See application log.';

  $(function () {
    var $page = $('#clear-cache-page');
    if (!$page.length) return;
    var $result = $('#clear-cache-result');
    var $ask = $('#clear-cache');
    var $confirm = $('#clear-cache-confirm');

    function asking(on) {
      $confirm.toggleClass('d-none', !on);
      $ask.prop('disabled', on);
    }

    $ask.on('click', function () { $result.empty(); asking(true); });
    $('#clear-cache-cancel').on('click', function () { asking(false); });

    $('#clear-cache-confirmed').on('click', function () {
      var $btn = $(this).prop('disabled', true);
      $.ajax({ url: $page.attr('data-clear-route'), method: 'POST', dataType: 'text' })
        .done(function (answer) {
          if (vl.isSignInPage(answer)) { vl.toSignIn(); return; }
          var counts = {};
          try { counts = JSON.parse(answer) || {}; } catch (e) { /* shown as empty */ }
          $('#cache-group-count').text(String(counts.groupCount));
          $('#cache-user-count').text(String(counts.userCount));
          $result.empty().append(vl.badge('success', 'Success'));
        })
        .fail(function (xhr) {
          var err = vl.errorOf(xhr);
          $result.empty();
          if (err !== null) $result.append(vl.badge('danger', 'Failed'), $('<span class="ml-2"></span>').text(err));
          else $result.append(vl.badge('danger', 'Error'), $('<span class="ml-2"></span>').text(unknown));
        })
        .always(function () { $btn.prop('disabled', false); asking(false); });
    });
  });
}(window, jQuery));
